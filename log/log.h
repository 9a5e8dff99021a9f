#pragma once

#include <ctime>
#include <memory>
#include <string>

namespace Zelk {

class LogStream;

// Severities of a log entry; a lower value is more severe.
constexpr int L_UNSPEC = -1; // no severity chosen yet; never posted
constexpr int L_FAIL = 0;    // printed, then the process ends with status 1
constexpr int L_ERROR = 1;
constexpr int L_WARN = 2;
constexpr int L_INFO = 3;

// One finished log statement as the writer queues and prints it.
struct LogEntry
{
    int severity = L_UNSPEC;   // L_FAIL .. L_INFO
    std::string message;       // the composed text: no prefix, no end of line
    std::time_t timestamp = 0; // seconds since the epoch at Log::endl; 0 if the clock failed
};

// One log statement, used as a temporary within one expression:
//
//     Log() << Log::Warn << "Received ID " << id << Log::endl;
//
// First a severity manipulator, then text and values, then Log::endl, which posts one
// LogEntry to the writer installed at that moment (Singleton::postText). Nothing is
// printed here: the entry waits in the writer's queue until someone drains it.
// A statement that never reaches Log::endl posts nothing.
//
// Misuse ends the process (abort, report on stderr) in every build: a severity after
// text, Log::endl without text, Log::endl without a severity.
//
// Integers narrower than int (unsigned char node ids, bool, short) take the int
// operator and print as decimal numbers; char prints as the character. There is no
// operator for pointers: string literals arrive as std::string.
class Log
{
public:
    // Empty statement. May throw the thread library's resource error when the default
    // writer cannot be created, or std::bad_alloc.
    Log();
    ~Log();

    Log(Log const&) = delete;
    Log& operator=(Log const&) = delete;

    Log& operator<<(unsigned int value);
    Log& operator<<(int value);
    // Widened to double, so 0.1f prints as 0.1.
    Log& operator<<(float value);
    // Default stream notation: 6 significant digits, 1/3 prints as 0.333333.
    Log& operator<<(double value);
    Log& operator<<(char value);
    Log& operator<<(std::string const& text);
    // Integers wider than int, in decimal (sizes, counts, time_t). Without these a
    // size_t or long would be ambiguous between the operators above.
    Log& operator<<(long value);
    Log& operator<<(unsigned long value);
    Log& operator<<(long long value);
    Log& operator<<(unsigned long long value);
    // Calls the manipulator with this Log.
    Log& operator<<(Log& (*manipulator)(Log&));

    // Severity manipulators. Each requires that no text was written yet; a later one
    // replaces an earlier one.
    static Log& Info(Log& log);
    static Log& Warn(Log& log);
    static Log& Error(Log& log);
    static Log& Fail(Log& log);

    // Requires text and a severity. Posts one entry stamped with Clock::now() to the
    // installed writer (or this thread's open batch), then empties the statement so the
    // same Log can carry another one.
    static Log& endl(Log& log);

private:
    int m_severity;                     // L_UNSPEC until a severity manipulator ran
    std::unique_ptr<LogStream> m_stream; // text of the statement being composed; never null
};

} // namespace Zelk
