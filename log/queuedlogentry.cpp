/*
 * Stores a posted text in one raw allocation, a std::size_t length followed by the bytes, and
 * rebuilds the LogEntry at the drain, running the compose function for a deferred entry.
 */
#include "log/queuedlogentry.h"

#include <cstring>
#include <new>

namespace Zelk {

static_assert(sizeof(QueuedLogEntry) <= 32, "a full queue of entries must stay small");

QueuedLogEntry::QueuedLogEntry(int severity, std::time_t timestamp, std::string_view text)
    : m_timestamp(timestamp)
    , m_severity(severity)
{
    // An empty text allocates nothing; the null m_text restores as an empty message.
    if (text.empty())
        return;
    std::size_t const length = text.size();
    m_text = static_cast<char*>(::operator new(sizeof length + length));
    // The text "ab" takes sizeof(size_t) + 2 bytes; the length goes in and out bytewise.
    std::memcpy(m_text, &length, sizeof length);
    std::memcpy(m_text + sizeof length, text.data(), length);
}

void QueuedLogEntry::restore(LogEntry& entry) const
{
    entry.severity = m_severity;
    entry.timestamp = m_timestamp;
    // Cleared first, so compose appends to an empty message as ComposeMessage requires.
    entry.message.clear();
    if (m_compose != nullptr) {
        m_compose(entry.message, m_values.first, m_values.second);
    } else if (m_text != nullptr) {
        std::size_t length = 0;
        std::memcpy(&length, m_text, sizeof length);
        entry.message.assign(m_text + sizeof length, length);
    }
}

} // namespace Zelk
