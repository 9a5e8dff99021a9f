#include "log/logstream.h"

#include <array>
#include <cstddef>
#include <locale>
#include <utility>

namespace Zelk {

namespace {

// Streams kept per thread: statements nest (a value computed inside a statement may log)
// only a few deep.
constexpr std::size_t KEPT_STREAMS = 4;
// A stream whose buffer grew beyond this for a long text is not kept.
constexpr std::size_t KEPT_CAPACITY = 4096;

// The idle streams of one thread.
struct IdleStreams
{
    ~IdleStreams();

    std::array<std::unique_ptr<LogStream>, KEPT_STREAMS> streams;
    std::size_t count = 0;
};

// Set when this thread's IdleStreams is destroyed at its exit: statements made later (by
// other thread-local destructors) use streams of their own.
thread_local bool t_idleStreamsGone = false;
thread_local IdleStreams t_idleStreams;

IdleStreams::~IdleStreams()
{
    t_idleStreamsGone = true;
}

} // namespace

LogStream::LogStream() : m_stream(&m_buffer) {}

std::unique_ptr<LogStream> LogStream::acquire()
{
    if (t_idleStreamsGone || t_idleStreams.count == 0)
        return std::unique_ptr<LogStream>(new LogStream);
    std::unique_ptr<LogStream> stream = std::move(t_idleStreams.streams[--t_idleStreams.count]);
    // A new stream would take the global locale as it is now.
    std::locale const global;
    if (stream->m_stream.getloc() != global)
        stream->m_stream.imbue(global);
    return stream;
}

void LogStream::release(std::unique_ptr<LogStream> stream) noexcept
{
    if (stream == nullptr || t_idleStreamsGone || t_idleStreams.count == KEPT_STREAMS ||
        stream->m_buffer.text().capacity() > KEPT_CAPACITY)
        return;
    stream->clear();
    t_idleStreams.streams[t_idleStreams.count++] = std::move(stream);
}

void LogStream::clear()
{
    m_buffer.clear();
    if (!m_stream.good())
        m_stream.clear();
}

LogStream::Buffer::int_type LogStream::Buffer::overflow(int_type character)
{
    if (!traits_type::eq_int_type(character, traits_type::eof()))
        m_text.push_back(traits_type::to_char_type(character));
    return traits_type::not_eof(character);
}

std::streamsize LogStream::Buffer::xsputn(char const* text, std::streamsize count)
{
    m_text.append(text, static_cast<std::size_t>(count));
    return count;
}

} // namespace Zelk
