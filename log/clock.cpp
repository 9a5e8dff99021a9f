#include "log/clock.h"

namespace Zelk {

std::atomic<std::time_t> Clock::s_offset{0};

std::time_t Clock::now()
{
    std::time_t t = std::time(nullptr);
    if (t == static_cast<std::time_t>(-1))
        return t;
    return t + s_offset.load(std::memory_order_relaxed);
}

void Clock::shift(std::time_t seconds)
{
    s_offset.fetch_add(seconds, std::memory_order_relaxed);
}

void Clock::reset()
{
    s_offset.store(0, std::memory_order_relaxed);
}

} // namespace Zelk
