#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Zelk {
namespace Test {

// Holds one thread up at a point of the test's choosing: that thread calls here(), the
// test waits until it is inside, does what must happen meanwhile, then releases it. A
// hold lasts at most `patience`, so that a test whose release never comes still ends.
class HoldPoint
{
public:
    explicit HoldPoint(std::chrono::milliseconds patience = std::chrono::seconds(5)) : m_patience(patience) {}

    HoldPoint(HoldPoint const&) = delete;
    HoldPoint& operator=(HoldPoint const&) = delete;

    // Tells the test this thread is inside, then waits for release().
    void here()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_inside = true;
        m_changed.notify_all();
        m_heldTooLong = !m_changed.wait_for(lock, m_patience, [&] { return m_released; });
    }

    // Waits until a thread is inside here(); false when none came within the patience.
    bool awaitInside()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, m_patience, [&] { return m_inside; });
    }

    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

    // Whether the hold ended because the patience ran out, not by release().
    bool heldTooLong() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_heldTooLong;
    }

private:
    std::chrono::milliseconds const m_patience;
    mutable std::mutex m_mutex; // guards the flags
    std::condition_variable m_changed;
    bool m_inside = false;
    bool m_released = false;
    bool m_heldTooLong = false;
};

} // namespace Test
} // namespace Zelk
