#include "log/log.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log/clock.h"
#include "recordingwriter.h"

namespace {

using Zelk::Log;
using Zelk::LogEntry;
using Zelk::testing::RecordingWriter;
using Zelk::testing::ScopedLogger;

// Which operands a statement accepts: pointers must not compile (no char* operator, no
// silent pointer-to-bool), wide integers must not be ambiguous.
template <typename T, typename = void>
struct Appendable : std::false_type {};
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
    RecordingWriter writer;
    ScopedLogger scoped{&writer};
};

TEST_F(LogTest, StatementPostsOneEntryStampedByTheClock)
{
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
    auto throwing = []() -> int { throw std::runtime_error("boom"); };
    EXPECT_THROW(Log() << Log::Error << "left by an exception " << throwing() << Log::endl,
                 std::runtime_error);
    EXPECT_TRUE(writer.drain().empty());
}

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
    std::string const withNul("a\0b", 3);
    // long and std::size_t have 64 bits on x86-64 and 32 on 32-bit x86.
    bool const long64 = sizeof(long) == 8;
    bool const size64 = sizeof(std::size_t) == 8;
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
    Log() << Log::Info << "node " << static_cast<unsigned char>(5) << ':' << 2.5f << "/"
          << 7u << Log::endl;
    std::vector<LogEntry> written = writer.drain();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].message, "node 5:2.5/7");
}

TEST_F(LogTest, WriterIsTakenWhenTheStatementStarts)
{
    RecordingWriter later;
    {
        Log log;
        Zelk::Singleton::setLogger(&later);
        log << Log::Info << "x" << Log::endl;
    }
    Log() << Log::Info << "y" << Log::endl;

    std::vector<LogEntry> first = writer.drain();
    std::vector<LogEntry> second = later.drain();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].message, "x");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].message, "y");
}

// Misuse aborts in every build, NDEBUG included, with an assert()-style report.
class LogDeathTest : public ::testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LogDeathTest, SeverityAfterTextAborts)
{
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
    EXPECT_EXIT(Log() << "text first" << Log::endl, ::testing::KilledBySignal(SIGABRT),
                "log\\.cpp:[0-9]+: .*endl.*: Assertion `log\\.m_severity != L_UNSPEC' failed");
}

} // namespace
