/*
 * Tests the streaming Log statement: a severity, values and then Log::endl post one LogEntry,
 * stamped by the library clock, to the writer installed at that moment. The fixture installs a
 * RecordingWriter through ScopedLogger, and each test drains what was posted. The cases cover
 * operand types accepted at compile time, formatting and text reset between statements, unfinished
 * and nested statements, the global locale, thread exit and concurrent threads. Misuse is checked
 * by death tests that expect an assertion report and SIGABRT.
 */
#include "log/log.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log/clock.h"
#include "tests/support/recordingwriter.h"
#include "tests/support/scopedlogger.h"

namespace {

using Zelk::Log;
using Zelk::LogEntry;
using Zelk::Test::RecordingWriter;
using Zelk::Test::ScopedLogger;

// Which operands a statement accepts: pointers must not compile (no char* operator, no
// silent pointer-to-bool), wide integers must not be ambiguous.
template <typename T, typename = void>
struct Appendable : std::false_type {};
// Chosen when Log& << T is well formed. Otherwise substitution fails and the primary template's
// false applies.
template <typename T>
struct Appendable<T, std::void_t<decltype(std::declval<Log&>() << std::declval<T>())>>
    : std::true_type {};

static_assert(Appendable<char const*>::value, "literals arrive as std::string");
static_assert(Appendable<std::size_t>::value, "sizes must not be ambiguous");
static_assert(Appendable<std::int64_t>::value, "long must not be ambiguous");
static_assert(Appendable<long long>::value, "long long must not be ambiguous");
static_assert(!Appendable<void const*>::value, "no pointer operator");
static_assert(!Appendable<int*>::value, "no pointer operator");
static_assert(!std::is_copy_constructible<Log>::value, "a statement is not copyable");

class LogTest : public ::testing::Test
{
protected:
    // Declared before scoped, so the writer is built first and destroyed last.
    RecordingWriter writer;
    ScopedLogger scoped{&writer};
};

TEST_F(LogTest, StatementPostsOneEntryStampedByTheClock)
{
    // Shifting the clock moves its time away from the system time, so the before/after bounds hold
    // only if the entry was stamped through Clock::now. The reset comes before any ASSERT could
    // return early.
    Zelk::Clock::shift(1000); // proves the stamp comes from the library's clock
    std::time_t const before = Zelk::Clock::now();
    Log() << Log::Warn << "Received ID " << 42 << Log::endl;
    std::time_t const after = Zelk::Clock::now();
    Zelk::Clock::reset();

    std::vector<LogEntry> written = writer.drain();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].severity, Zelk::L_WARN);
    EXPECT_EQ(written[0].message, "Received ID 42");
    EXPECT_GE(written[0].timestamp, before);
    EXPECT_LE(written[0].timestamp, after);
}

TEST_F(LogTest, NothingIsPostedBeforeEndl)
{
    // A named statement stays open across several expressions; severity and text alone post
    // nothing.
    Log log;
    log << Log::Info << "a";
    EXPECT_TRUE(writer.drain().empty());
    log << Log::endl;
    EXPECT_EQ(writer.drain().size(), 1u);
}

TEST_F(LogTest, OneLogCarriesTwoStatements)
{
    Log() << Log::Info << "a" << Log::endl << Log::Error << "b" << Log::endl;

    std::vector<LogEntry> written = writer.drain();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].severity, Zelk::L_INFO);
    EXPECT_EQ(written[0].message, "a");
    EXPECT_EQ(written[1].severity, Zelk::L_ERROR);
    EXPECT_EQ(written[1].message, "b");
}

TEST_F(LogTest, LaterSeverityBeforeTextWins)
{
    // Severities may be replaced until the first value, and only the last one counts.
    Log() << Log::Info << Log::Fail << Log::Warn << "x" << Log::endl;
    Log() << Log::Warn << Log::Fail << "y" << Log::endl;

    std::vector<LogEntry> written = writer.drain();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].severity, Zelk::L_WARN);
    EXPECT_EQ(written[1].severity, Zelk::L_FAIL);
}

TEST_F(LogTest, UnfinishedStatementPostsNothing)
{
    { Log() << Log::Error << "never ended"; }
    // The throwing operand unwinds the full expression before endl runs, so the statement is
    // destroyed with text pending.
    auto throwing = []() -> int { throw std::runtime_error("boom"); };
    EXPECT_THROW(Log() << Log::Error << "left by an exception " << throwing() << Log::endl,
                 std::runtime_error);
    EXPECT_TRUE(writer.drain().empty());
}

// Has its own writer and scoped logger, so the plain TEST below can use it. Any count other than
// one entry returns a marker text that makes the comparison fail visibly.
template <typename T>
std::string rendered(T const& value)
{
    RecordingWriter writer;
    ScopedLogger scoped(&writer);
    Log() << Log::Info << value << Log::endl;
    std::vector<LogEntry> written = writer.drain();
    return written.size() == 1 ? written[0].message : "<no single entry>";
}

TEST(LogValues, AreWrittenAsTheStreamDefaultsDo)
{
    // The embedded NUL must survive: the expectation is the same three-byte string.
    std::string const withNul("a\0b", 3);
    // long and std::size_t have 64 bits on x86-64 and 32 on 32-bit x86.
    bool const long64 = sizeof(long) == 8;
    bool const size64 = sizeof(std::size_t) == 8;
    // unsigned and signed char print as numbers, while plain char prints as a character, and bool
    // prints as 1. Floating-point values keep six significant digits, switching to exponent form
    // for 1234567 and 0.00001.
    std::pair<std::string, std::string> const cases[] = {
        {rendered(static_cast<unsigned char>(5)), "5"}, // node ids are numbers
        {rendered(static_cast<std::uint8_t>(255)), "255"},
        {rendered(static_cast<signed char>(-3)), "-3"},
        {rendered('A'), "A"},
        {rendered(true), "1"},
        {rendered(static_cast<unsigned short>(65535)), "65535"},
        {rendered(-7), "-7"},
        {rendered(4294967295u), "4294967295"},
        {rendered(0.1f), "0.1"},
        {rendered(1.0 / 3.0), "0.333333"},
        {rendered(0.5), "0.5"},
        {rendered(123456.0), "123456"},
        {rendered(1234567.0), "1.23457e+06"},
        {rendered(0.0001), "0.0001"},
        {rendered(0.00001), "1e-05"},
        {rendered(-2.0), "-2"},
        {rendered(std::numeric_limits<std::size_t>::max()), size64 ? "18446744073709551615" : "4294967295"},
        {rendered(std::numeric_limits<unsigned long>::max()), long64 ? "18446744073709551615" : "4294967295"},
        {rendered(std::numeric_limits<long>::min()), long64 ? "-9223372036854775808" : "-2147483648"},
        {rendered(std::numeric_limits<unsigned long long>::max()), "18446744073709551615"},
        {rendered(-9000000000LL), "-9000000000"},
        {rendered(-1LL), "-1"},
        {rendered(std::string("text")), "text"},
        {rendered(withNul), withNul},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.first, c.second);
}

TEST_F(LogTest, ValuesFollowEachOtherWithoutSeparators)
{
    // The unsigned char prints as 5 and ':' as a character; nothing is inserted between operands.
    Log() << Log::Info << "node " << static_cast<unsigned char>(5) << ':' << 2.5f << "/"
          << 7u << Log::endl;
    std::vector<LogEntry> written = writer.drain();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].message, "node 5:2.5/7");
}

// A statement posts to the writer installed when it ends: once setLogger has returned,
// the writer it replaced gets no line, not even from a statement begun before.
TEST_F(LogTest, WriterIsTakenWhenTheStatementEnds)
{
    RecordingWriter later;
    {
        Log log;
        log << Log::Info << "begun before the swap";
        Zelk::Singleton::setLogger(&later);
        log << " ended after it" << Log::endl;
    }
    Log() << Log::Info << "y" << Log::endl;

    EXPECT_TRUE(writer.drain().empty());
    std::vector<LogEntry> second = later.drain();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].message, "begun before the swap ended after it");
    EXPECT_EQ(second[1].message, "y");
}

// A value computed inside a statement may log: each statement keeps its own text.
int loggedWhileComputed()
{
    Log() << Log::Warn << "inner " << 1 << Log::endl;
    return 7;
}

TEST_F(LogTest, StatementsNestedInAStatementKeepTheirOwnText)
{
    // Operands are evaluated left to right, so "outer " is already in the outer statement when the
    // inner one posts its line first.
    Log() << Log::Info << "outer " << loggedWhileComputed() << " end" << Log::endl;
    // The parenthesised comma expression opens another statement with "b" and 7, leaves it unended
    // and yields 'c' to the outer one. Only "inner 1" and "ac" are posted.
    Log() << Log::Info << "a" << (Log() << Log::Error << "b" << loggedWhileComputed(), 'c') << Log::endl;

    std::vector<std::string> messages;
    for (LogEntry const& e : writer.drain())
        messages.push_back(e.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"inner 1", "outer 7 end", "inner 1", "ac"}));
}

// Streams are reused from statement to statement: none carries text or an error over.
TEST_F(LogTest, EveryStatementStartsWithEmptyText)
{
    { Log() << Log::Error << "never ended"; }
    Log() << Log::Info << "after an unfinished one" << Log::endl;
    // A long text checks that a stream that grew is emptied for the next statement, not only one
    // that stayed short.
    std::string const longText(10000, 'x');
    Log() << Log::Info << longText << Log::endl;
    Log() << Log::Info << "after a long one" << Log::endl;
    auto throwing = []() -> int { throw std::runtime_error("boom"); };
    EXPECT_THROW(Log() << Log::Error << "left by an exception " << throwing() << Log::endl,
                 std::runtime_error);
    Log() << Log::Info << "after an exception" << Log::endl;

    std::vector<LogEntry> const written = writer.drain();
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[0].message, "after an unfinished one");
    EXPECT_EQ(written[1].message, longText);
    EXPECT_EQ(written[2].message, "after a long one");
    EXPECT_EQ(written[3].message, "after an exception");
}

// Groups thousands, so that a text shows which locale wrote it.
class GroupingPunctuation : public std::numpunct<char>
{
protected:
    char do_thousands_sep() const override { return '\''; }
    // One group size of 3 repeats, so 1234567 becomes 1'234'567.
    std::string do_grouping() const override { return "\3"; }
    char do_decimal_point() const override { return ','; }
};

// A statement writes as a new string stream would: with the global locale of the moment.
TEST_F(LogTest, StatementsFollowTheGlobalLocaleAsANewStreamWould)
{
    // A new ostringstream takes the global locale when it is constructed, so this gives the text
    // each statement must equal at that moment.
    auto expected = [] {
        std::ostringstream stream;
        stream << 1234567 << ' ' << 2.5;
        return stream.str();
    };
    Log() << Log::Info << 1234567 << ' ' << 2.5 << Log::endl; // leaves a stream to reuse
    std::string const plain = expected();

    // The locale owns the facet made with new. The previous global locale is kept so it can be
    // restored.
    std::locale const previous =
        std::locale::global(std::locale(std::locale::classic(), new GroupingPunctuation));
    Log() << Log::Info << 1234567 << ' ' << 2.5 << Log::endl;
    std::string const grouped = expected();
    // Restored before the expectations, so the last statement and later tests format with the
    // previous locale.
    std::locale::global(previous);
    Log() << Log::Info << 1234567 << ' ' << 2.5 << Log::endl;

    EXPECT_EQ(plain, "1234567 2.5");
    EXPECT_EQ(grouped, "1'234'567 2,5");
    std::vector<std::string> messages;
    for (LogEntry const& e : writer.drain())
        messages.push_back(e.message);
    EXPECT_EQ(messages, (std::vector<std::string>{plain, grouped, plain}));
}

// Logs from its destructor, which runs at the exit of its thread.
struct LogsWhenItsThreadEnds
{
    ~LogsWhenItsThreadEnds() { Log() << Log::Info << "at thread exit " << 2 << Log::endl; }
    void touch() {}
};

// Thread-local objects made before the thread's first statement are destroyed after the
// streams the thread kept: statements in their destructors still work.
TEST_F(LogTest, StatementsRunFromThreadExitWork)
{
    // atExit is constructed when its declaration is first reached, before the thread's first
    // statement. Thread-local objects are destroyed in reverse order, so its destructor logs after
    // the thread's later-made locals are gone.
    std::thread([] {
        thread_local LogsWhenItsThreadEnds atExit;
        atExit.touch();
        Log() << Log::Info << "first " << 1 << Log::endl;
    }).join();

    std::vector<std::string> messages;
    for (LogEntry const& e : writer.drain())
        messages.push_back(e.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"first 1", "at thread exit 2"}));
}

TEST_F(LogTest, ThreadsMakeStatementsAtOnce)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 3000;
    std::vector<std::thread> threads;
    // Each thread posts t:i in increasing i. Lines of different threads may interleave, but each
    // line must arrive whole and in its thread's order.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i)
                Log() << Log::Info << t << ':' << i << Log::endl;
        });
    std::vector<LogEntry> written;
    for (std::thread& thread : threads)
        thread.join();
    written = writer.drain();

    ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::vector<int> next(kThreads, 0);
    for (LogEntry const& e : written) {
        // kThreads is below 10, so the first character is the thread number.
        int const t = e.message[0] - '0';
        ASSERT_EQ(e.message, std::to_string(t) + ":" + std::to_string(next[t]));
        ++next[t];
    }
}

// Misuse aborts in every build, NDEBUG included, with an assert()-style report.
class LogDeathTest : public ::testing::Test
{
protected:
    // The threadsafe style runs the death-test child as a fresh execution of the binary, so
    // threads started by earlier tests do not affect it.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LogDeathTest, SeverityAfterTextAborts)
{
    // The regex expects an assert-style report: the source file and line, a function name
    // containing Warn, and the failed check that the text is still empty.
    EXPECT_EXIT(Log() << Log::Info << "a" << Log::Warn, ::testing::KilledBySignal(SIGABRT),
                "log\\.cpp:[0-9]+: .*Warn.*: Assertion `log\\.m_stream\\.str\\(\\) == \"\"' failed");
}

TEST_F(LogDeathTest, EndlWithoutTextAborts)
{
    EXPECT_EXIT(Log() << Log::Info << Log::endl, ::testing::KilledBySignal(SIGABRT),
                "log\\.cpp:[0-9]+: .*endl.*: Assertion `log\\.m_stream\\.str\\(\\) != \"\"' failed");
    // Neither text nor severity: the text check comes first.
    EXPECT_EXIT(Log() << Log::endl, ::testing::KilledBySignal(SIGABRT),
                "Assertion `log\\.m_stream\\.str\\(\\) != \"\"' failed");
}

TEST_F(LogDeathTest, EndlWithoutSeverityAborts)
{
    // Text with no severity reaches endl with m_severity still L_UNSPEC.
    EXPECT_EXIT(Log() << "text first" << Log::endl, ::testing::KilledBySignal(SIGABRT),
                "log\\.cpp:[0-9]+: .*endl.*: Assertion `log\\.m_severity != L_UNSPEC' failed");
}

} // namespace
