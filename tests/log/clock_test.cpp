#include "log/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(Clock, ShiftMovesForwardAndBack)
{
    Zelk::Clock::reset();
    std::time_t before = Zelk::Clock::now();
    Zelk::Clock::shift(21);
    EXPECT_GE(Zelk::Clock::now() - before, 21);
    EXPECT_LE(Zelk::Clock::now() - before, 22);
    Zelk::Clock::shift(-100);
    EXPECT_LE(Zelk::Clock::now() - before, -78);
    Zelk::Clock::reset();
    EXPECT_LE(Zelk::Clock::now() - before, 1);
}

} // namespace
