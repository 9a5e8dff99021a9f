#pragma once

#include "log/clock.h"

namespace Zelk {
namespace Test {

// Freezes the library's clock at its present reading for the life of the object, so
// that a real second ticking by cannot move a boundary a test counts to; the test moves
// it with Clock::shift. Gives the system clock back (no shift, no freeze) at the end.
class MovableClock
{
public:
    MovableClock()
    {
        Clock::reset();
        Clock::freeze(Clock::now());
    }
    ~MovableClock() { Clock::reset(); }

    MovableClock(MovableClock const&) = delete;
    MovableClock& operator=(MovableClock const&) = delete;
};

} // namespace Test
} // namespace Zelk
