#pragma once

#include <ctime>

#include "log/clock.h"

namespace Zelk {
namespace Test {

// Runs `attempt` from a reset Clock until one run starts and ends in the same second of
// the real clock, so that a real tick cannot move a boundary; returns that run's result.
// `attempt` may shift the Clock and must be safe to run again.
template <typename F>
auto inOneSecond(F attempt) -> decltype(attempt())
{
    for (;;) {
        Clock::reset();
        std::time_t const start = std::time(nullptr);
        auto result = attempt();
        if (std::time(nullptr) == start)
            return result;
    }
}

} // namespace Test
} // namespace Zelk
