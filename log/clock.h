#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace Zelk {

// The wall clock in whole seconds since the epoch, as every time-out and log entry of
// the library reads it. Tests move it with `shift` instead of sleeping, and freeze it
// so that a real second ticking by cannot move a boundary they count to.
class Clock
{
public:
    // Seconds since the epoch plus the shift, or the frozen reading; (time_t)-1 when the
    // system clock fails (never while frozen). One relaxed atomic load besides time().
    static std::time_t now();

    // Moves the clock by `seconds` (negative sets it back), frozen or not. Any thread;
    // test use only.
    static void shift(std::time_t seconds);

    // Test seam: now() returns `at` until unfreeze() or reset(); shift() moves it. Any
    // thread. Production code never freezes the clock.
    static void freeze(std::time_t at);

    // The frozen clock runs again from the reading it has; no effect when it runs.
    static void unfreeze();

    // Undoes every shift and a freeze: the system clock again.
    static void reset();

private:
    // Both settings in one word, so that now() reads one atomic: twice the shift while
    // the clock runs (even), twice the frozen reading plus one while frozen (odd).
    static std::atomic<std::int64_t> s_setting;
};

} // namespace Zelk
