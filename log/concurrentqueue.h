#pragma once

#include <deque>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

// Locking policy of concurrent_queue: one Boost.Thread mutex and one condition variable.
// Constructing it throws boost::thread_resource_error when either cannot be created.
class BoostThreaded
{
public:
    using mutex_type = boost::mutex;

    mutex_type& mutex() { return m_mutex; }
    void notify_one() { m_condition.notify_one(); }

private:
    boost::mutex m_mutex;                  // guards the elements of the queue that owns this policy
    boost::condition_variable m_condition; // signalled after every push
};

// First-in first-out queue that any thread may push to and pop from. Every operation
// holds the lock only while one element is appended or taken.
template <typename T, typename Locking>
class concurrent_queue
{
public:
    // Appends a copy of `value` at the back. Throws what copying or allocating throws,
    // or the thread library's lock error; the queue is then unchanged.
    void push(T const& value)
    {
        {
            boost::lock_guard<typename Locking::mutex_type> lock(m_locking.mutex());
            m_elements.push_back(value);
        }
        m_locking.notify_one();
    }

    // Moves the oldest element into `out` and returns true; returns false at once,
    // leaving `out` untouched, when the queue is empty.
    bool try_pop(T& out)
    {
        boost::lock_guard<typename Locking::mutex_type> lock(m_locking.mutex());
        if (m_elements.empty())
            return false;
        out = std::move(m_elements.front());
        m_elements.pop_front();
        return true;
    }

private:
    std::deque<T> m_elements; // front = oldest
    Locking m_locking;
};
