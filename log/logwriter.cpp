/*
 * Turns each post into a QueuedLogEntry and pushes it into the bounded queue, counting what is
 * lost: the queue keeps the full-queue count, m_droppedOutOfMemory the out-of-memory count.
 * writeEntries reports both counts as Warn lines, then restores and writes each queued entry,
 * oldest first.
 */
#include "log/logwriter.h"

#include <new>
#include <string>
#include <utility>

#include "log/clock.h"

namespace Zelk {

std::time_t LogWriter::timestampNow()
{
    std::time_t const now = Clock::now();
    // A clock result of (time_t)-1 counts as failure and stamps the entry 0.
    return now == static_cast<std::time_t>(-1) ? 0 : now;
}

LogWriter::LogWriter() : LogWriter(kMaxQueuedEntries) {}

LogWriter::LogWriter(std::size_t maxQueuedEntries) : m_maxQueuedEntries(maxQueuedEntries) {}

LogWriter::~LogWriter() = default;

std::size_t LogWriter::limitOf(QueuedLogEntry const& entry) const
{
    // L_FAIL gets no bound, so a full queue never drops it; every other severity uses the
    // constructor's bound.
    return entry.severity() == L_FAIL ? concurrent_queue<QueuedLogEntry, BoostThreaded>::UNLIMITED
                                      : m_maxQueuedEntries;
}

void LogWriter::postEntry(LogEntry const& entry)
{
    QueuedLogEntry copy;
    try {
        // Copying the text allocates; a failure drops the entry and counts it, so no exception
        // from allocation leaves a post.
        copy = QueuedLogEntry(entry.severity, entry.timestamp, entry.message);
    } catch (std::bad_alloc const&) {
        m_droppedOutOfMemory.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    post(std::move(copy));
}

void LogWriter::postText(int severity, std::string_view text)
{
    QueuedLogEntry copy;
    try {
        copy = QueuedLogEntry(severity, timestampNow(), text);
    } catch (std::bad_alloc const&) {
        m_droppedOutOfMemory.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    post(std::move(copy));
}

void LogWriter::postDeferred(int severity, ComposeMessage compose, std::uint32_t first, std::uint32_t second)
{
    // No try: this constructor is noexcept and allocates nothing.
    post(QueuedLogEntry(severity, timestampNow(), compose, first, second));
}

void LogWriter::post(QueuedLogEntry&& entry)
{
    // A full queue counts the entry it refuses. The lock error is the caller's to see:
    // the entry then took no place.
    try {
        m_queue.push(std::move(entry), limitOf(entry));
    } catch (std::bad_alloc const&) {
        // Out of memory must not end the process from a log statement.
        m_droppedOutOfMemory.fetch_add(1, std::memory_order_relaxed);
    }
}

void LogWriter::postAll(QueuedLogEntry* entries, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        // push reports how far it got; stopping short means the entry at `done` found no memory.
        // With count 5 and a return of 3, entry 3 is dropped, done becomes 4, and the next pass
        // pushes the last entry.
        done += m_queue.push(entries + done, count - done,
                             [this](QueuedLogEntry const& entry) { return limitOf(entry); });
        if (done < count) {
            // That entry found no memory: it is dropped as a single post's would be.
            m_droppedOutOfMemory.fetch_add(1, std::memory_order_relaxed);
            // Resetting the slot frees its text now, so every entry ends owning nothing.
            entries[done++] = QueuedLogEntry();
        }
    }
}

void LogWriter::writeEntries()
{
    // Both counters are read and zeroed before any entry is written, so the warnings come first
    // and each drop is reported once.
    reportDropped(m_queue.take_refused(), "Log queue full: ", " entries were dropped");
    reportDropped(m_droppedOutOfMemory.exchange(0, std::memory_order_relaxed), "Out of memory: ",
                  " log entries were dropped");

    QueuedLogEntry queued;
    LogEntry entry;
    while (m_queue.try_pop(queued)) {
        // queued and entry are reused on every pop; restore reuses the storage of entry.message.
        queued.restore(entry);
        writeString(entry);
    }
}

void LogWriter::reportDropped(std::size_t dropped, char const* before, char const* after)
{
    if (dropped == 0)
        return;
    LogEntry warning;
    warning.severity = L_WARN;
    // A count of 3 gives "Log queue full: 3 entries were dropped".
    warning.message = before + std::to_string(dropped) + after;
    warning.timestamp = timestampNow();
    writeString(warning);
}

} // namespace Zelk
