#pragma once

// Shared by the fuzz targets: the log kept by the tests' recording writer, and a cursor
// over the fuzzer's input bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/consolelogger.h"
#include "log/defaultlogger.h"
#include "log/log.h"
#include "tests/support/recordingwriter.h"

namespace Zelk {
namespace Fuzz {

// Installs a recording writer process-wide on the first call and returns it; it lives
// until the process ends (threads may log while the process exits). Unlike the console
// sink it does not end the process on a Fail entry, which the library posts on purpose
// for some inputs (node ids exhausted, server too old): those are no findings here.
inline Test::RecordingWriter& installRecordingWriter()
{
    static Test::RecordingWriter* const writer = [] {
        auto* created = new Test::RecordingWriter();
        Singleton::setLogger(created);
        return created;
    }();
    return *writer;
}

// Drains the log and hands out every entry written since the last call (also by the
// library's own drains), so that the log's memory stays bounded across inputs. With
// TARVEX_FUZZ_LOG set in the environment the entries also go to stderr, which helps when
// replaying a reproducer.
inline std::vector<LogEntry> drainLog()
{
    static bool const echo = std::getenv("TARVEX_FUZZ_LOG") != nullptr;
    std::vector<LogEntry> entries = installRecordingWriter().drain();
    if (echo) {
        for (LogEntry const& entry : entries)
            std::fprintf(stderr, "%s%s\n", ConsoleLogger::prefixOf(entry.severity), entry.message.c_str());
    }
    return entries;
}

// Reads the fuzzer's input front to back; past the end every read gives zeros.
class Input
{
public:
    Input(std::uint8_t const* data, std::size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_offset >= m_size; }
    std::size_t remaining() const { return m_size - m_offset; }

    std::uint8_t byte()
    {
        return m_offset < m_size ? m_data[m_offset++] : 0;
    }

    std::uint16_t u16()
    {
        std::uint16_t const low = byte();
        return static_cast<std::uint16_t>(low | (byte() << 8));
    }

    std::uint32_t u32()
    {
        std::uint32_t const low = u16();
        return low | (std::uint32_t{u16()} << 16);
    }

    // Up to `count` bytes copied into `out`, zero-padded; returns how many were real.
    std::size_t bytes(void* out, std::size_t count)
    {
        std::size_t const taken = count < remaining() ? count : remaining();
        if (taken > 0)
            std::memcpy(out, m_data + m_offset, taken);
        if (count > taken)
            std::memset(static_cast<std::uint8_t*>(out) + taken, 0, count - taken);
        m_offset += taken;
        return taken;
    }

private:
    std::uint8_t const* m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
};

// Ends the run as a crash with a reason: an invariant of the library did not hold.
#define TARVEX_FUZZ_CHECK(condition)                                                         \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__,       \
                         #condition);                                                        \
            std::abort();                                                                    \
        }                                                                                    \
    } while (false)

} // namespace Fuzz
} // namespace Zelk
