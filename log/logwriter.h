#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <new>
#include <string_view>

#include "log/concurrentqueue.h"
#include "log/log.h"
#include "log/queuedlogentry.h"

namespace Zelk {

// Abstract log writer: any thread posts entries into its queue; a drain hands them,
// oldest first, to writeString. Posting never writes output and never waits for it.
class LogWriter
{
public:
    // Entries that may wait in the queue. A post beyond it drops its entry (Fail entries
    // excepted) and counts it; the next drain reports the count in one Warn line.
    static constexpr std::size_t kMaxQueuedEntries = 100000;

    // Throws boost::thread_resource_error when the queue's locks cannot be created, or
    // std::bad_alloc.
    LogWriter();
    // Entries still queued are discarded unwritten.
    virtual ~LogWriter();

    LogWriter(LogWriter const&) = delete;
    LogWriter& operator=(LogWriter const&) = delete;

    // Queues a copy of `entry`. Any thread. Never blocks on output and never ends the
    // process; when the queue is full or memory runs out the entry is dropped and
    // counted, each cause apart. Throws only the thread library's lock error, and then
    // the entry is not queued and takes no place in the bound.
    void postEntry(LogEntry const& entry);

    // Queues an entry with a copy of `text` as its message, stamped with Clock::now()
    // (0 when the clock fails): what Log::endl posts. Otherwise as postEntry.
    void postText(int severity, std::string_view text);

    // Queues an entry stamped with Clock::now() (0 when the clock fails) whose message
    // compose(message, first, second) writes when a drain takes it: for log lines that a
    // busy thread posts often, a post that formats nothing and allocates nothing (but
    // for a block of the queue once in a while). Writers see the same entry as if its
    // text had been posted. Otherwise as postEntry.
    void postDeferred(int severity, ComposeMessage compose, std::uint32_t first, std::uint32_t second);

    // Writes every queued entry through writeString, oldest first, and returns when the
    // queue is found empty; never waits for new entries. Reports dropped entries first:
    // "Log queue full: N entries were dropped", then "Out of memory: N log entries were
    // dropped", each a Warn line written only when its count is not 0.
    // Entries posted meanwhile (also by writeString itself) are written by this call if
    // they arrive in time. An exception from writeString (or from composing a deferred
    // message) leaves this call; the entries behind it stay queued.
    void writeEntries();

    // Writes one entry. Called by writeEntries without the queue's locks held.
    virtual void writeString(LogEntry const& entry) = 0;

    class PostBatch;

private:
    // Queues `entry` within the bound, counting what is dropped; into `batch` when one
    // is open on this writer.
    void post(QueuedLogEntry&& entry, PostBatch* batch);

    // Queues `count` entries in order under one hold of the queue's back lock, each
    // within the bound as post would; leaves them owning nothing.
    void postAll(QueuedLogEntry* entries, std::size_t count);

    // This thread's open batch if it was opened on this writer, else null.
    PostBatch* openBatch();

    // Writes one Warn line "<before><dropped><after>" when `dropped` is not 0.
    void reportDropped(std::size_t dropped, char const* before, char const* after);

    // Holds the bound, and counts the entries it dropped since the last drain.
    concurrent_queue<QueuedLogEntry, BoostThreaded> m_queue;
    // Dropped for want of memory since the last drain.
    std::atomic<std::size_t> m_droppedOutOfMemory{0};
};

// While one is open, the posts this thread makes to its writer are kept in order and
// queued together when it closes (or when kCapacity are kept), under one hold of the
// queue's lock and stamped with one clock reading: for a thread that may post many lines
// in a short run of work. Entries take their place in the bound, and are counted when
// dropped, as single posts would. Writers see the same entries in the same order, only
// later; posts from other threads and to other writers are not held back. Opened inside
// another on the same thread it does nothing. The writer must outlive it: on the
// installed writer, Singleton::PostBatch sees to that.
class LogWriter::PostBatch
{
public:
    // Entries kept before they are queued.
    static constexpr std::size_t kCapacity = 90;

    explicit PostBatch(LogWriter& writer) noexcept;
    // Queues what is kept unless close() did. A lock error of the queue then drops the
    // entries uncounted: close() is what passes it on.
    ~PostBatch();

    // Queues what is kept and ends the batch: later posts are single posts again.
    // Throws the queue's lock error as a single post does; the kept entries are then
    // dropped. Nothing after the first call.
    void close();

    PostBatch(PostBatch const&) = delete;
    PostBatch& operator=(PostBatch const&) = delete;

private:
    friend class LogWriter;

    // The time stamp of the kept entries: one clock reading while entries are kept.
    std::time_t timestamp();
    // Keeps `entry`, queueing what is kept first when full. Throws the queue's lock
    // error, and then the kept entries and `entry` are dropped uncounted.
    void add(QueuedLogEntry&& entry);
    // Queues what is kept.
    void flush();
    QueuedLogEntry* entries() { return std::launder(reinterpret_cast<QueuedLogEntry*>(m_slots)); }

    LogWriter& m_writer;
    bool m_open = false; // false when nested in another: then it keeps nothing
    bool m_stamped = false;
    std::time_t m_timestamp = 0;
    std::size_t m_count = 0; // entries kept: the first m_count slots hold them
    // Raw slots, so that a batch that keeps nothing costs no construction.
    alignas(QueuedLogEntry) unsigned char m_slots[kCapacity * sizeof(QueuedLogEntry)];
};

} // namespace Zelk
