#pragma once

#include <memory>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

namespace Zelk {

// Runs a callback again and again on a thread of its own for as long as the object
// lives. The first run comes one interval after construction; after that the executor
// waits one interval from the end of each run (fixed delay, not fixed rate). The
// callback never runs on the owner's thread and never twice at once.
//
// A run that finds no callback does nothing. A callback that throws is reported as one
// Error log line and the executor keeps going. Should the executor's own event loop fail,
// that is logged as Error and the executor's thread ends (the process goes on; no further
// runs happen).
class ScopedParallelExecutor
{
public:
    using Callback = boost::function<void()>;

    // No callback and an interval of 1000 ms; the first wait starts at once, so a
    // callback set within that second runs at its end.
    // Throws boost::thread_resource_error when the thread cannot start.
    ScopedParallelExecutor();

    // Runs `callback` every `intervalMs` milliseconds (delay counted from the end of each
    // run). An interval of 0 or less runs the callback back to back; one above a century
    // (only possible where long has 64 bits) waits a century. An empty callback makes
    // every run a no-op until setCallback gives one.
    // Throws boost::thread_resource_error when the thread cannot start.
    ScopedParallelExecutor(Callback callback, long intervalMs);

    // Stops and waits for the executor's thread. A wait that is pending is cut short and
    // the callback runs once more at once; a run under way finishes and nothing follows.
    // Must not be called from the callback itself.
    ~ScopedParallelExecutor();

    ScopedParallelExecutor(ScopedParallelExecutor const&) = delete;
    ScopedParallelExecutor& operator=(ScopedParallelExecutor const&) = delete;

    // Takes effect at the next re-arming; the wait under way keeps its expiry.
    // Any thread, the callback's own included.
    void setRunInterval(long intervalMs);

    // Replaces the callback for the runs that start from now on; a run under way finishes
    // with the callback it started with. Any thread, the callback's own included.
    void setCallback(Callback callback);

    // Suspends the calling thread for `seconds` whole seconds (none for 0 or less).
    // Touches no executor.
    static void delay(int seconds);

private:
    // Timer completion: one run, then the next wait unless stopping. Executor's thread.
    void runFunction();
    // Body of m_thread: the event loop until it runs out of work or fails.
    void runIOService();
    // Sets the timer one interval from now and waits on it. Caller holds m_mutex.
    void armTimer();

    // Guards m_callback, m_runInterval, m_stop and every call on m_timer.
    boost::mutex m_mutex;
    Callback m_callback;
    long m_runInterval;
    boost::asio::io_service m_ioService;
    std::unique_ptr<boost::asio::io_service::work> m_work;
    boost::thread m_thread;
    boost::asio::deadline_timer m_timer;
    bool m_stop;
};

} // namespace Zelk
