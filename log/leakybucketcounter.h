#pragma once

#include <string>

#include <boost/function.hpp>

namespace Zelk {

// Bounds the rate of recurring events (errors, typically). Every event fills the bucket,
// the owner lets a fixed amount leak out whenever it chooses, and a bucket above its
// capacity raises an alarm on every fill: a callback, or else an Error log line naming
// the counter. The counter keeps no time of its own and has no lock: its owner calls it
// from one thread or serialises the calls; the callback runs on the thread calling fill.
class LeakyBucketCounter
{
public:
    using Callback = boost::function<void()>;

    // A counter at level 0 whose overflow is reported as an Error log line.
    // capacity: the highest level that is no overflow. leakAmount: what one leak() takes
    // out (no check of its sign). name: ends the overflow log line.
    LeakyBucketCounter(long capacity, long leakAmount, std::string const& name);

    // A counter at level 0 whose overflow calls `callback` instead of logging. An empty
    // callback is kept as it is: the first overflowing fill then throws
    // boost::bad_function_call.
    LeakyBucketCounter(long capacity, long leakAmount, std::string const& name,
                       Callback callback);

    // Adds `amount` (negative lowers the level), then raises the alarm when the level is
    // above the capacity, also for an amount of 0. The level is not reset by an alarm.
    // An exception of the callback (or bad_function_call of an empty one) passes out to
    // the caller with the level already raised. The level is kept wider than long, so
    // the alarms follow exact arithmetic however large the amounts.
    void fill(long amount);

    // Takes the leak amount out of the level; the level may go negative.
    void leak();

    // Capacity minus level: negative while overflowing, above the capacity while the
    // level is negative. The difference is exact, but the result alone saturates: a
    // difference beyond the range of long returns LONG_MAX or LONG_MIN.
    long remainingCapacity() const;

private:
    // Twice the width of long, so the level holds the exact sum of any 2^64 - 1 fills and
    // leaks of any size (32-bit long: 2^32 - 1), far more than an owner makes. Beyond
    // that the level sticks at the limit of Level instead of wrapping.
#if defined(__SIZEOF_INT128__)
    __extension__ typedef __int128 Level;
#else
    typedef long long Level; // 32-bit long: long long is wider
#endif
    static_assert(sizeof(Level) >= 2 * sizeof(long), "the level must be twice as wide as long");

    long m_capacity;
    long m_leakAmount;
    Level m_level;
    std::string m_name;
    bool m_hasCallback;
    Callback m_callback;
};

} // namespace Zelk
