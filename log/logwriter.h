#pragma once

#include <atomic>
#include <cstddef>

#include "log/concurrentqueue.h"
#include "log/log.h"

namespace Zelk {

// Abstract log writer: any thread posts entries into its queue; a drain hands them,
// oldest first, to writeString. Posting never writes output and never waits for it.
class LogWriter
{
public:
    // Entries that may wait in the queue. A post beyond it drops its entry (Fail entries
    // excepted) and counts it; the next drain reports the count in one Warn line.
    static constexpr std::size_t kMaxQueuedEntries = 100000;

    // Throws boost::thread_resource_error when the queue's lock cannot be created.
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

    // Writes every queued entry through writeString, oldest first, and returns when the
    // queue is found empty; never waits for new entries. Reports dropped entries first:
    // "Log queue full: N entries were dropped", then "Out of memory: N log entries were
    // dropped", each a Warn line written only when its count is not 0.
    // Entries posted meanwhile (also by writeString itself) are written by this call if
    // they arrive in time. An exception from writeString leaves this call; the entries
    // behind it stay queued.
    void writeEntries();

    // Writes one entry. Called by writeEntries without the queue's lock held.
    virtual void writeString(LogEntry const& entry) = 0;

private:
    // Writes one Warn line "<before>N<after>" when `count` is not 0, and resets it.
    void reportDropped(std::atomic<std::size_t>& count, char const* before, char const* after);

    concurrent_queue<LogEntry, BoostThreaded> m_queue;
    // Entries counted in m_queue, raised before a push and lowered after a pop or a
    // failed push, so it is never below the true length.
    std::atomic<std::size_t> m_queued{0};
    // Dropped since the last drain, by cause.
    std::atomic<std::size_t> m_droppedQueueFull{0};
    std::atomic<std::size_t> m_droppedOutOfMemory{0};
};

} // namespace Zelk
