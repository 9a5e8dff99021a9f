#include "log/log.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "log/defaultlogger.h"
#include "log/logstream.h"

namespace {

// Misuse of a log statement is a programming error: report it like assert() does and
// abort, in every build (NDEBUG must not turn it off).
[[noreturn]] void statementCheckFailed(char const* condition, char const* file, int line,
                                       char const* function)
{
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function,
                 condition);
    std::fflush(stderr);
    std::abort();
}

// The body of the severity manipulators, which hand in their statement's text and
// severity and their own name: a misuse report names the manipulator that was misused and
// states the condition as it reads inside a Log.
void setSeverity(Zelk::LogStream const& text, int& severity, int value, char const* manipulator)
{
    if (!text.text().empty())
        statementCheckFailed("log.m_stream.str() == \"\"", __FILE__, __LINE__, manipulator);
    severity = value;
}

} // namespace

#define LOG_STATEMENT_CHECK(condition)                                                     \
    ((condition) ? static_cast<void>(0)                                                    \
                 : statementCheckFailed(#condition, __FILE__, __LINE__, __PRETTY_FUNCTION__))

namespace Zelk {

Log::Log()
    : m_severity(L_UNSPEC)
    , m_stream(LogStream::acquire())
{
    // The default writer's creation error leaves here, before any text is composed.
    Singleton::getLogger();
}

Log::~Log()
{
    LogStream::release(std::move(m_stream));
}

Log& Log::operator<<(unsigned int value)
{
    m_stream->stream() << value;
    return *this;
}

Log& Log::operator<<(int value)
{
    m_stream->stream() << value;
    return *this;
}

Log& Log::operator<<(float value)
{
    return *this << static_cast<double>(value);
}

Log& Log::operator<<(double value)
{
    m_stream->stream() << value;
    return *this;
}

Log& Log::operator<<(char value)
{
    m_stream->stream().put(value);
    return *this;
}

Log& Log::operator<<(std::string const& text)
{
    m_stream->stream().write(text.data(), static_cast<std::streamsize>(text.size()));
    return *this;
}

Log& Log::operator<<(long value)
{
    m_stream->stream() << value;
    return *this;
}

Log& Log::operator<<(unsigned long value)
{
    m_stream->stream() << value;
    return *this;
}

Log& Log::operator<<(long long value)
{
    m_stream->stream() << value;
    return *this;
}

Log& Log::operator<<(unsigned long long value)
{
    m_stream->stream() << value;
    return *this;
}

Log& Log::operator<<(Log& (*manipulator)(Log&))
{
    manipulator(*this);
    return *this;
}

Log& Log::Info(Log& log)
{
    setSeverity(*log.m_stream, log.m_severity, L_INFO, __PRETTY_FUNCTION__);
    return log;
}

Log& Log::Warn(Log& log)
{
    setSeverity(*log.m_stream, log.m_severity, L_WARN, __PRETTY_FUNCTION__);
    return log;
}

Log& Log::Error(Log& log)
{
    setSeverity(*log.m_stream, log.m_severity, L_ERROR, __PRETTY_FUNCTION__);
    return log;
}

Log& Log::Fail(Log& log)
{
    setSeverity(*log.m_stream, log.m_severity, L_FAIL, __PRETTY_FUNCTION__);
    return log;
}

Log& Log::endl(Log& log)
{
    std::string_view const text = log.m_stream->text();
    // The text test comes first: a statement with neither text nor severity fails on it.
    if (text.empty())
        statementCheckFailed("log.m_stream.str() != \"\"", __FILE__, __LINE__,
                             __PRETTY_FUNCTION__);
    LOG_STATEMENT_CHECK(log.m_severity != L_UNSPEC);

    // Stamped with Clock::now(); to the writer installed now, so that a writer replaced
    // while the statement was composed gets nothing more once setLogger has returned.
    Singleton::postText(log.m_severity, text);

    log.m_stream->clear();
    log.m_severity = L_UNSPEC;
    return log;
}

} // namespace Zelk
