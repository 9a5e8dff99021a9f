/*
 * Tests LeakyBucketCounter as a level that fill adds to and leak lowers by a fixed leak amount,
 * with remainingCapacity reporting capacity minus level. A fill that leaves the level above the
 * capacity raises an alarm: an error line through the installed log writer, or a call to the
 * callback instead when one is given. Leak never alarms, and the level has no floor. The fixture
 * records every logged entry, so each test drains and checks them.
 */
#include "log/leakybucketcounter.h"

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/function/function_base.hpp>
#include <gtest/gtest.h>

#include "log/log.h"
#include "tests/support/recordingwriter.h"
#include "tests/support/scopedlogger.h"

namespace Zelk {
namespace {

// The error text of an overflow alarm; the counter's name follows it directly.
const std::string kOverflowText = "A critical amount of errors has accumulated for the counter ";

class LeakyBucketCounterTest : public ::testing::Test
{
protected:
    // Declared before m_installed, so the recorder is built first and outlives the logger that
    // points to it.
    Zelk::Test::RecordingWriter m_log;
    Zelk::Test::ScopedLogger m_installed{&m_log};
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
    // Capacity 2: the level runs 2, 3, 3, 8, 3, 2, 3. Each level above 2 alarms, including the one
    // reached by the negative fill of -5.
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
    // A default-constructed Callback is empty. The level is raised to 3 before the call throws, so
    // remainingCapacity shows 1 - 3 = -2.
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
    // The leak brought the level from 4 to 3, which is still above 0, so even an empty fill calls
    // the throwing callback again.
    EXPECT_THROW(counter.fill(0), std::runtime_error);
    EXPECT_EQ(-3, counter.remainingCapacity());
}

// The limits of long: the level follows exact arithmetic, so no alarm is lost or invented;
// only a remaining capacity beyond long saturates.
TEST_F(LeakyBucketCounterTest, ExtremeAmountsCountExactly)
{
    enum Op { FILL, LEAK };
    struct Step
    {
        Op op;
        long amount; // of a fill
        int alarmsAfter;
        long remainingAfter;
    };
    struct Case
    {
        std::string name;
        long capacity;
        long leakAmount;
        std::vector<Step> steps;
    };
    // In the first case, the third fill makes the level 2*LONG_MAX + 1, so remaining is exactly
    // LONG_MIN. The fourth fill goes past it and remaining saturates, and after two LONG_MIN fills
    // the level is LONG_MAX - 2. In the last case, a fill of 0 already overflows capacity
    // LONG_MIN, and the leak of LONG_MIN lifts the level from LONG_MIN - 1 to -1 without an alarm.
    std::vector<Case> const cases = {
        {"capacity LONG_MAX",
         LONG_MAX,
         1,
         {{FILL, LONG_MAX, 0, 0}, {FILL, 1, 1, -1}, {FILL, LONG_MAX, 2, LONG_MIN}, {FILL, LONG_MAX, 3, LONG_MIN},
          {LEAK, 0, 3, LONG_MIN}, {FILL, LONG_MIN, 4, LONG_MIN + 2}, {FILL, LONG_MIN, 4, 2}}},
        {"capacity 0, MAX + MAX + MIN",
         0,
         1,
         {{FILL, LONG_MAX, 1, -LONG_MAX}, {FILL, LONG_MAX, 2, LONG_MIN}, {FILL, LONG_MIN, 3, -(LONG_MAX - 1)}}},
        {"leaks far below LONG_MIN and back",
         LONG_MAX,
         LONG_MAX,
         {{LEAK, 0, 0, LONG_MAX}, {LEAK, 0, 0, LONG_MAX}, {FILL, LONG_MAX, 0, LONG_MAX},
          {FILL, LONG_MAX, 0, LONG_MAX}, {FILL, LONG_MAX, 0, 0}, {FILL, 1, 1, -1}}},
        {"capacity LONG_MIN",
         LONG_MIN,
         LONG_MIN,
         {{FILL, 0, 1, LONG_MIN}, {FILL, LONG_MIN, 1, 0}, {FILL, -1, 1, 1}, {LEAK, 0, 1, LONG_MIN + 1},
          {FILL, 0, 2, LONG_MIN + 1}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        int alarms = 0;
        // Each case gets a fresh counter whose callback only counts, so no log line is written.
        LeakyBucketCounter counter(c.capacity, c.leakAmount, c.name, [&alarms] { ++alarms; });
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            Step const& step = c.steps[i];
            if (step.op == FILL) {
                counter.fill(step.amount);
            } else {
                counter.leak();
            }
            EXPECT_EQ(step.alarmsAfter, alarms) << "step " << i;
            EXPECT_EQ(step.remainingAfter, counter.remainingCapacity()) << "step " << i;
        }
    }

    // The logging form counts the same way.
    LeakyBucketCounter counter(0, 1, "extreme");
    // The level becomes LONG_MAX, then 2*LONG_MAX, then LONG_MAX - 1. Each stays above capacity 0,
    // so each fill logs one line.
    counter.fill(LONG_MAX);
    counter.fill(LONG_MAX);
    counter.fill(LONG_MIN);
    std::vector<LogEntry> const entries = m_log.drain();
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(kOverflowText + "extreme", entries.back().message);
}

} // namespace
} // namespace Zelk
