#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <new>
#include <string_view>

#include "log/logwriter.h"
#include "log/queuedlogentry.h"

namespace Zelk {

// The process-wide log writer: the installed one, else a default ConsoleLogger.
class Singleton
{
public:
    // Installs `writer` (null: back to the default). Not owned. Any thread, whatever it
    // holds: also inside a callback, an inspect() reader, a handler on the receive
    // thread, a writer's own writeString or a PostBatch. Concurrent calls take turns.
    // Also in a child that fork() made while other threads posted, swapped or drained:
    // the child finds the installed and the default writer usable too. Also from the
    // program's own fork handlers, whenever they were registered: those that run while
    // the library holds its locks across the fork (registered before the library's) log
    // and swap on as before, and drain the installed or the default writer (those the fork
    // holds), while other threads that post to them wait until fork() returns: such a
    // handler must not wait for those threads.
    //
    // When the replaced writer may be destroyed: every line the library posts (a
    // statement at its Log::endl, the lost-packet notice, a PostBatch as it queues what
    // it kept) reads the installed writer as it queues the entry, and setLogger returns
    // once the posts that may have read the writer it replaces are done. From then on no
    // thread of the library posts to that writer: its owner may drain it and destroy it.
    // A drain is no post: one of the replaced writer already under way (run() on
    // another thread, or the owner's own) still uses it, and the owner lets it finish
    // first. Entries queued in the replaced writer stay there; lines a PostBatch still
    // keeps go to the writer installed when it queues them.
    static void setLogger(LogWriter* writer);

    // The installed writer, else the default ConsoleLogger, created once on the first
    // call (also when one is installed) and never destroyed. Never null. Any thread.
    // Throws boost::thread_resource_error if the default cannot be created; the next
    // call tries again.
    static LogWriter* getLogger();

    // Posts to the installed writer as its postText / postDeferred would, or keeps the
    // entry in this thread's open PostBatch: how the library's own lines are posted.
    // Any thread; never waits for a setLogger. Throws what getLogger throws, or the
    // queue's lock error as a single post does.
    static void postText(int severity, std::string_view text);
    static void postDeferred(int severity, ComposeMessage compose, std::uint32_t first, std::uint32_t second);

    class PostBatch;

private:
    // The default writer, created on the first call; throws as getLogger does.
    static LogWriter* defaultLogger();

    // Installs `writer` and waits for the posts that may have read the one it replaces;
    // the caller holds the swap lock.
    static void replaceWriter(LogWriter* writer);

    // pthread_atfork handlers: the swap lock and the queues of the default and the
    // installed writer are held across a fork, so that a child finds them free and whole;
    // the child forgets the posts that its parent's other threads had under way. The
    // program's own fork handlers that run in between, on the forking thread, still log,
    // drain and swap.
    static void beforeFork() noexcept;
    static void afterForkInParent() noexcept;
    static void afterForkInChild() noexcept;
    // Whether this thread is the one that holds the locks across a fork.
    static bool holdingForFork() noexcept;
    // Takes and gives back the queues of the default and the installed writer.
    static void holdWritersForFork() noexcept;
    static void releaseWritersAfterFork() noexcept;
    static void forgetOtherThreadsPosts() noexcept;
    // setLogger from a fork handler while this thread holds the locks: the queues are
    // let go while the swap waits, then the new writers' are held.
    static void swapWhileHoldingForFork(LogWriter* writer) noexcept;

    static std::atomic<LogWriter*> writer_; // installed writer or null
    static int const forkHandlers_;          // pthread_atfork's result, before main
};

// While one is open, the lines this thread posts through Singleton (statements, the
// lost-packet notice) are kept in order and queued together when it closes (or when
// kCapacity are kept), into the writer installed at that moment, under one hold of its
// queue's lock and stamped with one clock reading: for a thread that may post many lines
// in a short run of work. Entries take their place in the bound, and are counted when
// dropped, as single posts would. Writers see the same entries in the same order, only
// later; posts of other threads and direct posts to a writer are not held back. A
// setLogger does not wait for a batch. Opened inside another on the same thread it does
// nothing.
class Singleton::PostBatch
{
public:
    // Entries kept before they are queued.
    static constexpr std::size_t kCapacity = 90;

    // Throws what getLogger throws.
    PostBatch();
    // Queues what is kept unless close() did. A lock error of the queue then drops the
    // entries uncounted: close() is what passes it on.
    ~PostBatch()
    {
        if (m_open) {
            try {
                end();
            } catch (...) {
                // Only the lock error: a destructor cannot pass it on.
            }
        }
    }

    PostBatch(PostBatch const&) = delete;
    PostBatch& operator=(PostBatch const&) = delete;

    // Queues what is kept and ends the batch: later posts are single posts again.
    // Throws the queue's lock error as a single post does; the kept entries are then
    // dropped. Nothing after the first call.
    void close()
    {
        if (m_open)
            end();
    }

private:
    friend class Singleton;

    // close() of an open batch. Inline above, so that a batch that kept nothing (the
    // receive thread opens one per datagram) costs a test.
    void end();

    // The time stamp of the kept entries: one clock reading while entries are kept.
    std::time_t timestamp();
    // Queues what is kept when it is full. Throws the queue's lock error, and then the
    // kept entries are dropped uncounted.
    void makeRoom();
    // Keeps `entry`; makeRoom() made room for it.
    void keep(QueuedLogEntry&& entry) noexcept;
    // Queues what is kept into the installed writer.
    void flush();
    QueuedLogEntry* entries() { return std::launder(reinterpret_cast<QueuedLogEntry*>(m_slots)); }

    bool m_open = false; // false when nested in another: then it keeps nothing
    bool m_stamped = false;
    std::time_t m_timestamp = 0;
    std::size_t m_count = 0;              // entries kept: the first m_count slots hold them
    std::size_t m_droppedOutOfMemory = 0; // texts that found no memory for their copy
    // Raw slots, so that a batch that keeps nothing costs no construction.
    alignas(QueuedLogEntry) unsigned char m_slots[kCapacity * sizeof(QueuedLogEntry)];
};

} // namespace Zelk
