#pragma once

#include <mutex>
#include <vector>

#include "log/defaultlogger.h"
#include "log/logwriter.h"

namespace Zelk {
namespace testing {

// A writer that keeps what a drain hands it.
class RecordingWriter : public LogWriter
{
public:
    void writeString(LogEntry const& entry) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_written.push_back(entry);
    }

    // Drains, then returns everything written so far and forgets it.
    std::vector<LogEntry> drain()
    {
        writeEntries();
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<LogEntry> written;
        written.swap(m_written);
        return written;
    }

private:
    std::mutex m_mutex; // guards m_written
    std::vector<LogEntry> m_written;
};

// Installs a writer for the lifetime of the object, then the default again.
class ScopedLogger
{
public:
    explicit ScopedLogger(LogWriter* writer) { Singleton::setLogger(writer); }
    ~ScopedLogger() { Singleton::setLogger(nullptr); }
    ScopedLogger(ScopedLogger const&) = delete;
    ScopedLogger& operator=(ScopedLogger const&) = delete;
};

} // namespace testing
} // namespace Zelk
