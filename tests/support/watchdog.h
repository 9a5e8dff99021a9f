#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace Zelk {
namespace Test {

// Ends the process with a report when the scope it guards has not ended within `limit`:
// a test that deadlocks fails with the name of what hangs, also when its binary runs
// without ctest's time-out (--gtest_repeat).
class Watchdog
{
public:
    explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(20))
        : m_what(std::move(what))
        , m_thread([this, limit] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_ended.wait_for(lock, limit, [this] { return m_done; })) {
                std::fprintf(stderr, "deadlock: %s did not end within %lld s\n", m_what.c_str(),
                             static_cast<long long>(limit.count()));
                std::fflush(stderr);
                std::abort();
            }
        })
    {
    }

    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_ended.notify_all();
        m_thread.join();
    }

    Watchdog(Watchdog const&) = delete;
    Watchdog& operator=(Watchdog const&) = delete;

private:
    std::string const m_what;
    std::mutex m_mutex; // guards m_done
    std::condition_variable m_ended;
    bool m_done = false;
    std::thread m_thread; // last: it reads the members above
};

} // namespace Test
} // namespace Zelk
