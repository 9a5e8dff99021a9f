#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "log/concurrentqueue.h"
#include "log/log.h"
#include "log/queuedlogentry.h"

namespace Zelk {

// Abstract log writer: any thread posts entries into its queue; a drain hands them,
// oldest first, to writeString. Posting never writes output and never waits for it.
// The posts below go to this writer at once; the library's own lines go to the installed
// writer through Singleton.
class LogWriter
{
public:
    // Entries that may wait in the queue of a writer made by LogWriter(). A post beyond
    // the bound drops its entry (Fail entries excepted) and counts it; the next drain
    // reports the count in one Warn line.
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
    // (0 when the clock fails). Otherwise as postEntry.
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

protected:
    // A writer whose queue holds at most `maxQueuedEntries` entries: a test fills it with
    // a few posts. Otherwise as LogWriter().
    explicit LogWriter(std::size_t maxQueuedEntries);

private:
    // Queues what Singleton::PostBatch kept; holds the queue across a fork.
    friend class Singleton;

    // The time of a post: Clock::now(), 0 when the clock fails.
    static std::time_t timestampNow();

    // The bound of `entry`: the line that ends the process is never dropped for it.
    std::size_t limitOf(QueuedLogEntry const& entry) const;

    // Queues `entry` within the bound, counting what is dropped.
    void post(QueuedLogEntry&& entry);

    // Holds the queue's locks across a fork, and gives them back (Singleton's fork
    // handlers).
    void holdForFork() { m_queue.lock_both(); }
    void releaseAfterFork() { m_queue.unlock_both(); }

    // Queues `count` entries in order under one hold of the queue's back lock, each
    // within the bound as post would; leaves them owning nothing.
    void postAll(QueuedLogEntry* entries, std::size_t count);

    // Writes one Warn line "<before><dropped><after>" when `dropped` is not 0.
    void reportDropped(std::size_t dropped, char const* before, char const* after);

    // Entries that may wait in m_queue.
    std::size_t const m_maxQueuedEntries;
    // Holds the bound, and counts the entries it dropped since the last drain.
    concurrent_queue<QueuedLogEntry, BoostThreaded> m_queue;
    // Dropped for want of memory since the last drain.
    std::atomic<std::size_t> m_droppedOutOfMemory{0};
};

} // namespace Zelk
