#include "log/leakybucketcounter.h"

#include <limits>
#include <utility>

#include "log/log.h"

namespace Zelk {

namespace {

constexpr char kOverflowText[] = "A critical amount of errors has accumulated for the counter ";

// Signed overflow is undefined; a counter fed extreme amounts sticks at the limit instead.
long saturatingAdd(long a, long b)
{
    long sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) {
        return sum;
    }
    return b > 0 ? std::numeric_limits<long>::max() : std::numeric_limits<long>::min();
}

long saturatingSub(long a, long b)
{
    long diff = 0;
    if (!__builtin_sub_overflow(a, b, &diff)) {
        return diff;
    }
    return b < 0 ? std::numeric_limits<long>::max() : std::numeric_limits<long>::min();
}

} // namespace

LeakyBucketCounter::LeakyBucketCounter(long capacity, long leakAmount, std::string const& name)
    : m_capacity(capacity)
    , m_leakAmount(leakAmount)
    , m_level(0)
    , m_name(name)
    , m_hasCallback(false)
{
}

LeakyBucketCounter::LeakyBucketCounter(long capacity, long leakAmount, std::string const& name,
                                       Callback callback)
    : m_capacity(capacity)
    , m_leakAmount(leakAmount)
    , m_level(0)
    , m_name(name)
    , m_hasCallback(true)
    , m_callback(std::move(callback))
{
}

void LeakyBucketCounter::fill(long amount)
{
    m_level = saturatingAdd(m_level, amount);
    if (m_level <= m_capacity) {
        return;
    }
    if (m_hasCallback) {
        // Called even when empty: the owner asked for a callback and gets bad_function_call.
        m_callback();
        return;
    }
    Log() << Log::Error << std::string(kOverflowText) << m_name << Log::endl;
}

void LeakyBucketCounter::leak()
{
    m_level = saturatingSub(m_level, m_leakAmount);
}

long LeakyBucketCounter::remainingCapacity() const
{
    return saturatingSub(m_capacity, m_level);
}

} // namespace Zelk
