#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace Zelk {

// The text of one log statement: an output stream into a string, with the default
// formatting and the global locale as a new std::ostringstream has them, whose text is
// read in place. Setting up a stream (its locale) costs more than most statements, so each
// thread keeps the streams of its finished statements and reuses them.
class LogStream
{
public:
    // An empty stream: one this thread kept, or a new one. Throws std::bad_alloc.
    static std::unique_ptr<LogStream> acquire();
    // Empties `stream` and keeps it for a later statement of this thread.
    static void release(std::unique_ptr<LogStream> stream) noexcept;

    LogStream(LogStream const&) = delete;
    LogStream& operator=(LogStream const&) = delete;

    std::ostream& stream() { return m_stream; }
    // The text written since the stream was acquired or last cleared.
    std::string_view text() const { return m_buffer.text(); }
    // Empties the text and the error state.
    void clear();

private:
    // Collects what the stream writes in a string that is kept, with its capacity, from
    // one statement to the next.
    class Buffer : public std::streambuf
    {
    public:
        std::string const& text() const { return m_text; }
        void clear() { m_text.clear(); }

    protected:
        int_type overflow(int_type character) override;
        std::streamsize xsputn(char const* text, std::streamsize count) override;

    private:
        std::string m_text;
    };

    LogStream();

    Buffer m_buffer;
    std::ostream m_stream;
};

} // namespace Zelk
