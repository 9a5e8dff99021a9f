/*
 * Tests the library's adjustable clock. `shift` moves the reading by whole seconds. `freeze` holds
 * it at a given value, which only shifts change. `unfreeze` lets a frozen reading run on with real
 * time. `reset` returns to the system clock.
 */
#include "log/clock.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using Zelk::Clock;

class ClockTest : public ::testing::Test
{
protected:
    // Every test ends on the system clock, so a freeze or shift cannot leak into later tests.
    void TearDown() override { Clock::reset(); }
};

TEST_F(ClockTest, ShiftMovesForwardAndBack)
{
    Clock::reset();
    std::time_t before = Clock::now();
    Clock::shift(21);
    // The upper bound allows for one real second ticking between the two readings.
    EXPECT_GE(Clock::now() - before, 21);
    EXPECT_LE(Clock::now() - before, 22);
    Clock::shift(-100);
    // 21 - 100 is -79; one earlier tick may make it -78.
    EXPECT_LE(Clock::now() - before, -78);
    Clock::reset();
    EXPECT_LE(Clock::now() - before, 1);
}

TEST_F(ClockTest, FrozenClockHoldsItsReadingAndMovesOnlyByShifts)
{
    struct Case { std::time_t at; std::time_t shift; };
    // Around zero too: the setting word keeps its tag for negative readings.
    Case const cases[] = {{1000000, 15}, {1000000, -20}, {1, -2}, {0, -1}, {-7, 3}, {-8, -1}};
    for (Case const& c : cases) {
        Clock::freeze(c.at);
        EXPECT_EQ(Clock::now(), c.at) << "at " << c.at;
        Clock::shift(c.shift);
        EXPECT_EQ(Clock::now(), c.at + c.shift) << "at " << c.at << " shift " << c.shift;
    }
}

TEST_F(ClockTest, FrozenClockDoesNotTickWithTheRealOne)
{
    Clock::shift(5); // a shift made before the freeze is no part of the frozen reading
    Clock::freeze(1000000);
    std::time_t const start = std::time(nullptr);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Waits up to 3 s for the real second to change, so the check below sees real time pass.
    while (std::time(nullptr) == start && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(std::time(nullptr), start) << "the real clock did not tick";
    EXPECT_EQ(Clock::now(), 1000000);
}

TEST_F(ClockTest, UnfreezeRunsOnFromTheFrozenReadingAndResetReturnsToTheSystemClock)
{
    std::time_t const real = std::time(nullptr);
    Clock::freeze(real - 1000);
    Clock::shift(10);
    Clock::unfreeze();
    // real - 1000 + 10 gives real - 990; up to two real ticks may have passed since `real` was
    // read.
    EXPECT_GE(Clock::now(), real - 990);
    EXPECT_LE(Clock::now(), real - 988);
    Clock::unfreeze(); // running: no effect
    EXPECT_LE(Clock::now(), real - 988);

    Clock::freeze(42);
    Clock::reset();
    EXPECT_GE(Clock::now(), real);
    EXPECT_LE(Clock::now(), std::time(nullptr));
}

} // namespace
