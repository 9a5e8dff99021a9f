#pragma once

// Shared by the fuzz targets: a log writer that keeps the log queue drained without
// ending the process, and a cursor over the fuzzer's input bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/defaultlogger.h"
#include "log/log.h"
#include "log/logwriter.h"

namespace Zelk {
namespace Fuzz {

// Discards every entry, keeping only a count and the last one for checks. The console
// sink ends the process on a Fail entry, which the library posts on purpose for some
// inputs (node ids exhausted, server too old); those are no findings here. With
// TARVEX_FUZZ_LOG set in the environment the entries also go to stderr, which helps when
// replaying a reproducer. Written only by the thread that drains.
class DiscardingWriter : public LogWriter
{
public:
    DiscardingWriter() : m_echo(std::getenv("TARVEX_FUZZ_LOG") != nullptr) {}

    void writeString(LogEntry const& entry) override
    {
        ++m_written;
        m_last = entry;
        if (m_observer != nullptr)
            m_observer(entry);
        if (m_echo)
            std::fprintf(stderr, "[log %d] %s\n", entry.severity, entry.message.c_str());
    }

    // Entries written since the last call; forgets them.
    std::size_t takeCount()
    {
        std::size_t const count = m_written;
        m_written = 0;
        return count;
    }

    LogEntry const& last() const { return m_last; }

    // Called with every entry written from now on (null: none); may abort on a bad one.
    void setObserver(void (*observer)(LogEntry const&)) { m_observer = observer; }

private:
    bool const m_echo;
    void (*m_observer)(LogEntry const&) = nullptr;
    std::size_t m_written = 0;
    LogEntry m_last;
};

// Installs the discarding writer process-wide, once; it lives until the process ends
// (threads may log while the process exits).
inline DiscardingWriter& installDiscardingWriter()
{
    static DiscardingWriter* const writer = [] {
        auto* created = new DiscardingWriter();
        Singleton::setLogger(created);
        return created;
    }();
    return *writer;
}

// Empties the log queue, so that its memory stays bounded across inputs.
inline void drainLog()
{
    Singleton::getLogger()->writeEntries();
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
