#pragma once

#include <cstdint>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "log/log.h"

namespace Zelk {

// Writes the message of a deferred entry from the two values posted with it: appends to
// `message`, which is empty when it is called. May throw std::bad_alloc, nothing else.
using ComposeMessage = void (*)(std::string& message, std::uint32_t first, std::uint32_t second);

// A log entry as a writer's queue keeps it until a drain writes it: the severity, the
// time of the post, and either the finished text or a function that composes the text
// from two values at the drain (posting such an entry costs no formatting and no
// allocation). 32 bytes, so that a full queue stays small. Moved, never copied.
class QueuedLogEntry
{
public:
    // An entry with severity L_UNSPEC, time 0 and no text: what a pop overwrites.
    QueuedLogEntry() noexcept {}
    // Copies `text`. Throws std::bad_alloc.
    QueuedLogEntry(int severity, std::time_t timestamp, std::string_view text);
    QueuedLogEntry(int severity, std::time_t timestamp, ComposeMessage compose, std::uint32_t first,
                   std::uint32_t second) noexcept
        : m_timestamp(timestamp)
        , m_compose(compose)
        , m_values{first, second}
        , m_severity(severity)
    {
    }
    // Defined here: a deferred post moves its entry into the queue without a call.
    QueuedLogEntry(QueuedLogEntry&& other) noexcept { take(other); }
    QueuedLogEntry& operator=(QueuedLogEntry&& other) noexcept
    {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~QueuedLogEntry() { release(); }

    QueuedLogEntry(QueuedLogEntry const&) = delete;
    QueuedLogEntry& operator=(QueuedLogEntry const&) = delete;

    int severity() const { return m_severity; }

    // Makes `entry` the entry as it was posted: severity, timestamp and message, composed
    // now for a deferred entry. Reuses the storage of entry.message. Throws what
    // composing throws.
    void restore(LogEntry& entry) const;

private:
    struct Values
    {
        std::uint32_t first;
        std::uint32_t second;
    };

    // Takes over what `other` holds and leaves it owning nothing.
    void take(QueuedLogEntry& other) noexcept
    {
        m_timestamp = other.m_timestamp;
        m_compose = other.m_compose;
        m_severity = other.m_severity;
        if (m_compose != nullptr) {
            m_values = other.m_values;
        } else {
            m_text = other.m_text;
            other.m_text = nullptr;
        }
    }
    void release() noexcept
    {
        if (m_compose == nullptr)
            ::operator delete(m_text);
    }

    std::time_t m_timestamp = 0;
    ComposeMessage m_compose = nullptr; // null: the entry holds its text
    union
    {
        // Without m_compose: a std::size_t length, then the bytes of the text, in raw
        // storage from operator new; owned. Null for the empty text.
        char* m_text = nullptr;
        Values m_values; // with m_compose: its arguments
    };
    int m_severity = L_UNSPEC;
};

} // namespace Zelk
