#include "log/leakybucketcounter.h"

#include <limits>
#include <utility>

#include "log/log.h"

namespace Zelk {

namespace {

constexpr char kOverflowText[] = "A critical amount of errors has accumulated for the counter ";

// Only reached after some 2^64 (32-bit long: 2^32) extreme fills or leaks; sticking at the
// limit then beats the undefined behaviour of an overflow.
template <typename Level>
Level saturatingAdd(Level a, Level b)
{
    Level sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) {
        return sum;
    }
    return b > 0 ? std::numeric_limits<Level>::max() : std::numeric_limits<Level>::min();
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
    m_level = saturatingAdd<Level>(m_level, amount);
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
    m_level = saturatingAdd<Level>(m_level, -static_cast<Level>(m_leakAmount));
}

long LeakyBucketCounter::remainingCapacity() const
{
    Level remaining = 0;
    if (__builtin_sub_overflow(static_cast<Level>(m_capacity), m_level, &remaining)) {
        // A level stuck at a limit of Level: the difference is far beyond long.
        return m_level < 0 ? std::numeric_limits<long>::max() : std::numeric_limits<long>::min();
    }
    if (remaining > std::numeric_limits<long>::max()) {
        return std::numeric_limits<long>::max();
    }
    if (remaining < std::numeric_limits<long>::min()) {
        return std::numeric_limits<long>::min();
    }
    return static_cast<long>(remaining);
}

} // namespace Zelk
