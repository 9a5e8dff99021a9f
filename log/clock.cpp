#include "log/clock.h"

namespace Zelk {

namespace {

static_assert(sizeof(std::time_t) <= sizeof(std::int64_t), "a reading fits the setting word");

bool isFrozen(std::int64_t setting) { return setting % 2 != 0; }
std::int64_t running(std::int64_t offset) { return 2 * offset; }
std::int64_t frozen(std::int64_t at) { return 2 * at + 1; }
// The offset of a running setting or the reading of a frozen one.
std::int64_t valueOf(std::int64_t setting) { return (isFrozen(setting) ? setting - 1 : setting) / 2; }

} // namespace

std::atomic<std::int64_t> Clock::s_setting{0};

std::time_t Clock::now()
{
    std::int64_t const setting = s_setting.load(std::memory_order_relaxed);
    if (isFrozen(setting))
        return static_cast<std::time_t>(valueOf(setting));
    std::time_t const t = std::time(nullptr);
    if (t == static_cast<std::time_t>(-1))
        return t;
    return t + static_cast<std::time_t>(valueOf(setting));
}

void Clock::shift(std::time_t seconds)
{
    // Twice the seconds keep the tag bit: the offset or the frozen reading moves.
    s_setting.fetch_add(running(seconds), std::memory_order_relaxed);
}

void Clock::freeze(std::time_t at)
{
    s_setting.store(frozen(at), std::memory_order_relaxed);
}

void Clock::unfreeze()
{
    std::int64_t setting = s_setting.load(std::memory_order_relaxed);
    std::int64_t next = 0;
    do {
        if (!isFrozen(setting))
            return;
        next = running(valueOf(setting) - std::time(nullptr));
    } while (!s_setting.compare_exchange_weak(setting, next, std::memory_order_relaxed));
}

void Clock::reset()
{
    s_setting.store(running(0), std::memory_order_relaxed);
}

} // namespace Zelk
