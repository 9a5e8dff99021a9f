#include "log/logwriter.h"

#include <new>
#include <string>
#include <utility>

#include "log/clock.h"

namespace Zelk {

namespace {

// The time of a post: Clock::now(), 0 when the clock fails.
std::time_t timestampNow()
{
    std::time_t const now = Clock::now();
    return now == static_cast<std::time_t>(-1) ? 0 : now;
}

// The batch open on this thread, null when none.
thread_local LogWriter::PostBatch* t_openBatch = nullptr;

// The bound of `entry`: the line that ends the process is never dropped for it.
std::size_t limitOf(QueuedLogEntry const& entry)
{
    return entry.severity() == L_FAIL ? concurrent_queue<QueuedLogEntry, BoostThreaded>::UNLIMITED
                                      : LogWriter::kMaxQueuedEntries;
}

} // namespace

LogWriter::LogWriter() = default;

LogWriter::~LogWriter() = default;

void LogWriter::postEntry(LogEntry const& entry)
{
    QueuedLogEntry copy;
    try {
        copy = QueuedLogEntry(entry.severity, entry.timestamp, entry.message);
    } catch (std::bad_alloc const&) {
        m_droppedOutOfMemory.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    post(std::move(copy), openBatch());
}

void LogWriter::postText(int severity, std::string_view text)
{
    PostBatch* const batch = openBatch();
    std::time_t const timestamp = batch != nullptr ? batch->timestamp() : timestampNow();
    QueuedLogEntry copy;
    try {
        copy = QueuedLogEntry(severity, timestamp, text);
    } catch (std::bad_alloc const&) {
        m_droppedOutOfMemory.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    post(std::move(copy), batch);
}

void LogWriter::postDeferred(int severity, ComposeMessage compose, std::uint32_t first, std::uint32_t second)
{
    PostBatch* const batch = openBatch();
    std::time_t const timestamp = batch != nullptr ? batch->timestamp() : timestampNow();
    post(QueuedLogEntry(severity, timestamp, compose, first, second), batch);
}

LogWriter::PostBatch* LogWriter::openBatch()
{
    PostBatch* const batch = t_openBatch;
    return batch != nullptr && &batch->m_writer == this ? batch : nullptr;
}

void LogWriter::post(QueuedLogEntry&& entry, PostBatch* batch)
{
    if (batch != nullptr) {
        batch->add(std::move(entry));
        return;
    }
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
        done += m_queue.push(entries + done, count - done, limitOf);
        if (done < count) {
            // That entry found no memory: it is dropped as a single post's would be.
            m_droppedOutOfMemory.fetch_add(1, std::memory_order_relaxed);
            entries[done++] = QueuedLogEntry();
        }
    }
}

void LogWriter::writeEntries()
{
    reportDropped(m_queue.take_refused(), "Log queue full: ", " entries were dropped");
    reportDropped(m_droppedOutOfMemory.exchange(0, std::memory_order_relaxed), "Out of memory: ",
                  " log entries were dropped");

    QueuedLogEntry queued;
    LogEntry entry;
    while (m_queue.try_pop(queued)) {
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
    warning.message = before + std::to_string(dropped) + after;
    warning.timestamp = timestampNow();
    writeString(warning);
}

LogWriter::PostBatch::PostBatch(LogWriter& writer) noexcept
    : m_writer(writer)
{
    if (t_openBatch == nullptr) {
        t_openBatch = this;
        m_open = true;
    }
}

LogWriter::PostBatch::~PostBatch()
{
    try {
        close();
    } catch (...) {
        // Only the lock error: a destructor cannot pass it on.
    }
}

void LogWriter::PostBatch::close()
{
    if (!m_open)
        return;
    m_open = false;
    t_openBatch = nullptr;
    flush();
}

std::time_t LogWriter::PostBatch::timestamp()
{
    if (!m_stamped) {
        m_timestamp = timestampNow();
        m_stamped = true;
    }
    return m_timestamp;
}

void LogWriter::PostBatch::add(QueuedLogEntry&& entry)
{
    if (m_count == kCapacity)
        flush();
    ::new (entries() + m_count) QueuedLogEntry(std::move(entry));
    ++m_count;
}

void LogWriter::PostBatch::flush()
{
    std::size_t const count = std::exchange(m_count, 0);
    m_stamped = false;
    QueuedLogEntry* const kept = entries();
    // Pushed entries own nothing any more; refused ones and, on the lock error, all of
    // them are dropped here.
    struct Release
    {
        QueuedLogEntry* entries;
        std::size_t count;
        ~Release()
        {
            for (std::size_t i = 0; i < count; ++i)
                entries[i].~QueuedLogEntry();
        }
    } const release{kept, count};
    m_writer.postAll(kept, count);
}

} // namespace Zelk
