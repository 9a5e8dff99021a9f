#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/consolelogger.h"
#include "log/log.h"
#include "log/logwriter.h"

namespace Zelk {
namespace Test {

/**
 * A log writer that keeps every entry a drain hands it, oldest first, whichever thread
 * drains (the test's own drain() or the library's, such as run()). The suites' one
 * fake writer: a fake with a behaviour of its own (logging again, throwing) derives
 * from it and calls its writeString. Thread-safe.
 */
class RecordingWriter : public LogWriter
{
public:
    RecordingWriter() = default;
    /// A writer whose queue holds at most `maxQueuedEntries` entries: a full queue for
    /// a few posts.
    explicit RecordingWriter(std::size_t maxQueuedEntries) : LogWriter(maxQueuedEntries) {}

    /// Keeps `entry`.
    void writeString(LogEntry const& entry) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kept.push_back(entry);
    }

    /// Drains, then hands out every entry kept so far and forgets them.
    std::vector<LogEntry> drain()
    {
        writeEntries();
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<LogEntry> taken;
        taken.swap(m_kept);
        return taken;
    }

    /// drain(), each entry as the console prints it: "[INFO] text".
    std::vector<std::string> drainLines()
    {
        std::vector<std::string> lines;
        for (LogEntry const& entry : drain())
            lines.push_back(consoleLine(entry));
        return lines;
    }

    /// Drains, then every entry kept so far; keeps them.
    std::vector<LogEntry> entries()
    {
        writeEntries();
        return written();
    }

    /// Every entry kept so far, without draining: what other drains wrote.
    std::vector<LogEntry> written() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kept;
    }

    /// The messages of written().
    std::vector<std::string> messages() const
    {
        std::vector<std::string> texts;
        for (LogEntry const& entry : written())
            texts.push_back(entry.message);
        return texts;
    }

    /// Drains, then counts the kept entries whose message is `message`, of any severity.
    int count(std::string const& message)
    {
        return countKept([&](LogEntry const& entry) { return entry.message == message; });
    }

    /// Drains, then counts the kept entries of `severity` whose message is `message`.
    int count(int severity, std::string const& message)
    {
        return countKept(
            [&](LogEntry const& entry) { return entry.severity == severity && entry.message == message; });
    }

    /// Drains, then counts the kept entries of `severity` whose message starts with `prefix`.
    int countStartingWith(int severity, std::string const& prefix)
    {
        return countKept([&](LogEntry const& entry) {
            return entry.severity == severity && entry.message.compare(0, prefix.size(), prefix) == 0;
        });
    }

    /// Drains until `n` entries of `severity` with `message` are kept, at most for
    /// `patience`; tells whether they are. For entries that other threads post.
    bool waitFor(int severity, std::string const& message, int n = 1,
                 std::chrono::milliseconds patience = std::chrono::seconds(5))
    {
        auto const deadline = std::chrono::steady_clock::now() + patience;
        while (count(severity, message) < n) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    /// Drains, then the kept entries as console lines, one a line: for failure messages.
    std::string dump()
    {
        std::string text;
        for (LogEntry const& entry : entries())
            text += consoleLine(entry) + "\n";
        return text;
    }

private:
    static std::string consoleLine(LogEntry const& entry)
    {
        return ConsoleLogger::prefixOf(entry.severity) + entry.message;
    }

    template <typename Match>
    int countKept(Match match)
    {
        int n = 0;
        for (LogEntry const& entry : entries())
            n += match(entry) ? 1 : 0;
        return n;
    }

    mutable std::mutex m_mutex; // guards m_kept
    std::vector<LogEntry> m_kept;
};

} // namespace Test
} // namespace Zelk
