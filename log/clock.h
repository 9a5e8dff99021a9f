#pragma once

#include <atomic>
#include <ctime>

namespace Zelk {

// The wall clock in whole seconds since the epoch, as every time-out and log entry of
// the library reads it. Tests move it with `shift` instead of sleeping.
class Clock
{
public:
    // Seconds since the epoch plus the shift; (time_t)-1 when the system clock fails.
    static std::time_t now();

    // Moves the clock by `seconds` (negative sets it back). Any thread; test use only.
    static void shift(std::time_t seconds);

    // Undoes every shift.
    static void reset();

private:
    static std::atomic<std::time_t> s_offset;
};

} // namespace Zelk
