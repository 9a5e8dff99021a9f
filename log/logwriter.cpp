#include "log/logwriter.h"

#include <new>
#include <string>

#include "log/clock.h"

namespace Zelk {

LogWriter::LogWriter() = default;

LogWriter::~LogWriter() = default;

void LogWriter::postEntry(LogEntry const& entry)
{
    // Claim a place first so that concurrent posters cannot overshoot the bound.
    std::size_t const queued = m_queued.fetch_add(1, std::memory_order_relaxed);
    if (queued >= kMaxQueuedEntries && entry.severity != L_FAIL) {
        m_queued.fetch_sub(1, std::memory_order_relaxed);
        m_droppedQueueFull.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    try {
        m_queue.push(entry);
    } catch (std::bad_alloc const&) {
        // Out of memory must not end the process from a log statement.
        m_queued.fetch_sub(1, std::memory_order_relaxed);
        m_droppedOutOfMemory.fetch_add(1, std::memory_order_relaxed);
    } catch (...) {
        // The lock error is the caller's to see; the place was never used.
        m_queued.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
}

void LogWriter::writeEntries()
{
    reportDropped(m_droppedQueueFull, "Log queue full: ", " entries were dropped");
    reportDropped(m_droppedOutOfMemory, "Out of memory: ", " log entries were dropped");

    LogEntry entry;
    while (m_queue.try_pop(entry)) {
        m_queued.fetch_sub(1, std::memory_order_relaxed);
        writeString(entry);
    }
}

void LogWriter::reportDropped(std::atomic<std::size_t>& count, char const* before, char const* after)
{
    std::size_t const dropped = count.exchange(0, std::memory_order_relaxed);
    if (dropped == 0)
        return;
    std::time_t const now = Clock::now();
    LogEntry warning;
    warning.severity = L_WARN;
    warning.message = before + std::to_string(dropped) + after;
    warning.timestamp = now == static_cast<std::time_t>(-1) ? 0 : now;
    writeString(warning);
}

} // namespace Zelk
