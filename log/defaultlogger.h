#pragma once

#include <atomic>
#include <cstddef>

#include "log/logwriter.h"

namespace Zelk {

// The process-wide log writer: the installed one, else a default ConsoleLogger.
class Singleton
{
public:
    // Installs `writer` (null: back to the default). Any thread. Not owned: it must
    // outlive every Log constructed while it is installed; install another or null
    // before destroying it. Returns once every PostBatch bound to the writer it replaces
    // has queued what it kept, so the owner may then drain that writer and destroy it.
    static void setLogger(LogWriter* writer);

    // The installed writer, else the default ConsoleLogger, created once on the first
    // call (also when one is installed) and never destroyed. Never null. Any thread.
    // Throws boost::thread_resource_error if the default cannot be created; the next
    // call tries again.
    static LogWriter* getLogger();

    class PostBatch;

private:
    static std::atomic<LogWriter*> writer_; // installed writer or null
};

// A LogWriter::PostBatch on the writer getLogger() returns, which setLogger waits for:
// the lines it keeps reach the writer that was installed when they were posted, and
// never one that setLogger has replaced and its owner may have destroyed since.
// Keep it short: a setLogger on another thread waits for it to close.
class Singleton::PostBatch
{
public:
    // Throws what getLogger throws.
    PostBatch();
    // As LogWriter::PostBatch's.
    ~PostBatch();

    PostBatch(PostBatch const&) = delete;
    PostBatch& operator=(PostBatch const&) = delete;

    // As LogWriter::PostBatch::close(): queues what is kept, or throws the queue's lock
    // error as a single post does. setLogger no longer waits for the batch after it.
    void close();

private:
    // The batch's place among the ones setLogger waits for: taken before the writer is
    // chosen, given back once the batch is closed.
    class Hold
    {
    public:
        Hold();
        ~Hold() { release(); }
        Hold(Hold const&) = delete;
        Hold& operator=(Hold const&) = delete;

        LogWriter& writer() const { return *m_writer; }
        void release() noexcept;

    private:
        std::size_t m_slot;
        LogWriter* m_writer;
        bool m_held = true;
    };

    Hold m_hold; // first: it outlives the batch
    LogWriter::PostBatch m_batch;
};

} // namespace Zelk
