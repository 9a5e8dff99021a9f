#include "log/leakybucketcounter.h"

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/function/function_base.hpp>
#include <gtest/gtest.h>

#include "log/log.h"
#include "tests/log/recordingwriter.h"

namespace Zelk {
namespace {

const std::string kOverflowText = "A critical amount of errors has accumulated for the counter ";

class LeakyBucketCounterTest : public ::testing::Test
{
protected:
    testing::RecordingWriter m_log;
    testing::ScopedLogger m_installed{&m_log};
};

TEST_F(LeakyBucketCounterTest, NewCounterHasItsFullCapacity)
{
    LeakyBucketCounter counter(10, 1, "fresh");
    EXPECT_EQ(10, counter.remainingCapacity());
    EXPECT_TRUE(m_log.drain().empty());
}

TEST_F(LeakyBucketCounterTest, OverflowLogsOnEveryFillAboveCapacity)
{
    LeakyBucketCounter counter(10, 3, "socket errors");

    counter.fill(10); // exactly full is no overflow
    EXPECT_EQ(0, counter.remainingCapacity());
    EXPECT_TRUE(m_log.drain().empty());

    counter.fill(1);
    EXPECT_EQ(-1, counter.remainingCapacity());
    counter.fill(0); // still above: alarm again
    std::vector<LogEntry> entries = m_log.drain();
    ASSERT_EQ(2u, entries.size());
    for (LogEntry const& entry : entries) {
        EXPECT_EQ(L_ERROR, entry.severity);
        EXPECT_EQ(kOverflowText + "socket errors", entry.message);
    }

    counter.leak(); // level 8: back below the capacity
    counter.fill(0);
    counter.fill(2);
    EXPECT_EQ(0, counter.remainingCapacity());
    EXPECT_TRUE(m_log.drain().empty());
}

TEST_F(LeakyBucketCounterTest, LeakHasNoFloor)
{
    LeakyBucketCounter counter(10, 3, "idle");
    for (int i = 0; i < 4; ++i) {
        counter.leak();
    }
    EXPECT_EQ(22, counter.remainingCapacity()); // level -12

    counter.fill(21); // level 9
    EXPECT_EQ(1, counter.remainingCapacity());
    counter.fill(-4);
    EXPECT_EQ(5, counter.remainingCapacity());
    EXPECT_TRUE(m_log.drain().empty());
}

TEST_F(LeakyBucketCounterTest, CallbackReplacesLogLine)
{
    int alarms = 0;
    LeakyBucketCounter counter(2, 1, "cb", [&alarms] { ++alarms; });

    const struct {
        long amount;
        int alarmsAfter;
    } steps[] = {{2, 0}, {1, 1}, {0, 2}, {5, 3}, {-5, 4}, {-1, 4}, {1, 5}};
    for (auto const& step : steps) {
        counter.fill(step.amount);
        EXPECT_EQ(step.alarmsAfter, alarms) << "after fill(" << step.amount << ")";
    }
    EXPECT_TRUE(m_log.drain().empty());
}

TEST_F(LeakyBucketCounterTest, EmptyCallbackThrowsOnOverflowWithLevelRaised)
{
    LeakyBucketCounter counter(1, 1, "empty", LeakyBucketCounter::Callback());
    EXPECT_NO_THROW(counter.fill(1));
    EXPECT_THROW(counter.fill(2), boost::bad_function_call);
    EXPECT_EQ(-2, counter.remainingCapacity());
    EXPECT_TRUE(m_log.drain().empty());
}

TEST_F(LeakyBucketCounterTest, CallbackExceptionPassesToCallerWithLevelKept)
{
    LeakyBucketCounter counter(0, 1, "throws", [] { throw std::runtime_error("full"); });
    EXPECT_THROW(counter.fill(4), std::runtime_error);
    EXPECT_EQ(-4, counter.remainingCapacity());
    counter.leak();
    EXPECT_THROW(counter.fill(0), std::runtime_error);
    EXPECT_EQ(-3, counter.remainingCapacity());
}

TEST_F(LeakyBucketCounterTest, ExtremeAmountsSaturateInsteadOfWrapping)
{
    LeakyBucketCounter counter(LONG_MAX, LONG_MAX, "extreme");
    counter.leak();
    counter.leak(); // would wrap below LONG_MIN
    EXPECT_EQ(LONG_MAX, counter.remainingCapacity());

    LeakyBucketCounter small(5, 1, "small");
    small.fill(LONG_MAX);
    small.fill(LONG_MAX); // stays full and keeps alarming
    EXPECT_EQ(5 - LONG_MAX, small.remainingCapacity());
    EXPECT_EQ(2u, m_log.drain().size());
    small.fill(LONG_MIN);
    EXPECT_EQ(6, small.remainingCapacity()); // LONG_MAX + LONG_MIN == -1
}

} // namespace
} // namespace Zelk
