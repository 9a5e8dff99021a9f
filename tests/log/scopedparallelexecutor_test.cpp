/*
 * Tests ScopedParallelExecutor, which the checks expect to run its callback on a thread other than
 * its creator's, one run at a time, waiting one interval after each run ends. On destruction it
 * should run once more at once if waiting, or wait for a run already under way. RunRecorder logs
 * the start time, overlap and thread of each run, Gate makes the test thread and the executor's
 * thread hand off in a fixed order, and waitUntilAsleep reads /proc to tell when a thread blocks.
 * The fixture installs a RecordingWriter as the logger, so each test can check what the executor
 * logged: one error line per throwing run, otherwise nothing.
 */
#include "log/scopedparallelexecutor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "log/log.h"
#include "tests/support/recordingwriter.h"
#include "tests/support/scopedlogger.h"

namespace Zelk {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The prefix of the error line logged for a failing callback; the tests append what() of a
// std::exception, or "unknown exception" for anything else.
const std::string kCallbackFailedText = "Periodic executor callback failed: ";
// Bounds a wait for something that should happen within a fraction of it.
const milliseconds kPatience(5000);
// Timers never fire early, but the two clocks may differ by a little.
const double kEarlyTolerance = 0.9;

// Truncates to whole milliseconds: a gap of 99.9 ms gives 99, which kEarlyTolerance covers (0.9 ×
// 100 = 90).
long msBetween(SteadyClock::time_point from, SteadyClock::time_point to)
{
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

// Records when and where each run starts; its callback may stall for a while.
class RunRecorder
{
public:
    explicit RunRecorder(milliseconds runTime = milliseconds(0)) : m_runTime(runTime) {}

    ScopedParallelExecutor::Callback callback()
    {
        return [this] { run(); };
    }

    // m_inFlight is raised before the lock and lowered only after the sleep, so two overlapping
    // runs would record 2 as the maximum. m_onOwnerThread stays true once any run is seen on the
    // constructing thread.
    void run()
    {
        const int inFlight = ++m_inFlight;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_starts.push_back(SteadyClock::now());
            m_maxInFlight = std::max(m_maxInFlight, inFlight);
            m_onOwnerThread = m_onOwnerThread || std::this_thread::get_id() == m_owner;
        }
        m_changed.notify_all();
        if (m_runTime.count() > 0) {
            std::this_thread::sleep_for(m_runTime);
        }
        --m_inFlight;
    }

    // True once `runs` runs have started, false after kPatience.
    bool waitForRuns(size_t runs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // wait_for with a predicate returns the predicate's value, so false means fewer than
        // `runs` runs had started when kPatience ran out.
        return m_changed.wait_for(lock, kPatience, [&] { return m_starts.size() >= runs; });
    }

    std::vector<SteadyClock::time_point> starts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_starts;
    }

    size_t runs() { return starts().size(); }

    int maxInFlight()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_maxInFlight;
    }

    bool ranOnOwnerThread()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_onOwnerThread;
    }

private:
    const milliseconds m_runTime;
    // The thread that built the recorder, which in every test is the test thread that also builds
    // the executor.
    const std::thread::id m_owner = std::this_thread::get_id();
    std::atomic<int> m_inFlight{0};
    // Guards m_starts, m_maxInFlight and m_onOwnerThread.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SteadyClock::time_point> m_starts;
    int m_maxInFlight = 0;
    bool m_onOwnerThread = false;
};

// A one-way latch between threads.
class Gate
{
public:
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

    // Returns false only if kPatience passes while still closed; once open, every later call
    // returns true at once.
    bool waitOpen()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Waits until the thread `tid` of this process has been asleep (blocked, not merely
// descheduled) for `span` on end, as a thread that waits inside a join is; at most
// kPatience. `tid` may still be 0 while that thread starts.
bool waitUntilAsleep(std::atomic<pid_t> const& tid, milliseconds span)
{
    auto const deadline = SteadyClock::now() + kPatience;
    // max() marks that no asleep sample has been seen since the last sample that was not asleep.
    auto asleepSince = SteadyClock::time_point::max();
    while (SteadyClock::now() < deadline) {
        char state = '?';
        // Until the thread has stored its id the state stays '?', which counts as not asleep.
        if (pid_t const id = tid.load()) {
            std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // "tid (name) state ...": the name may hold blanks and parentheses.
            std::size_t const end = text.rfind(')');
            // end + 2 skips the ") " before the state letter; a short or empty read, as once the
            // thread has ended and its file is gone, leaves '?'.
            if (end != std::string::npos && end + 2 < text.size())
                state = text[end + 2];
        }
        auto const now = SteadyClock::now();
        // Any sample that is not 'S' restarts the span, so with a 20 ms span it takes about 20
        // consecutive 1 ms polls, all reading 'S', to return true.
        if (state != 'S')
            asleepSince = SteadyClock::time_point::max();
        else if (asleepSince == SteadyClock::time_point::max())
            asleepSince = now;
        else if (now - asleepSince >= span)
            return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
}

class ScopedParallelExecutorTest : public ::testing::Test
{
protected:
    // m_log is declared first, so it is built before the logger is installed and destroyed only
    // after ScopedLogger has put the default back.
    Zelk::Test::RecordingWriter m_log;
    Zelk::Test::ScopedLogger m_installed{&m_log};
};

// created is taken before the executor exists, so the first start must come at least 0.9 ×
// interval after it. With a 50 ms run and a 100 ms interval, consecutive starts must be at least
// 0.9 × 150 = 135 ms apart.
TEST_F(ScopedParallelExecutorTest, WaitsOneIntervalFromTheEndOfEachRun)
{
    const struct {
        long runTimeMs;
        long intervalMs;
    } cases[] = {{0, 100}, {50, 100}};
    for (auto const& c : cases) {
        SCOPED_TRACE("run time " + std::to_string(c.runTimeMs));
        RunRecorder recorder{milliseconds(c.runTimeMs)};
        const SteadyClock::time_point created = SteadyClock::now();
        {
            ScopedParallelExecutor executor(recorder.callback(), c.intervalMs);
            // Ending the scope lets the destructor finish every run before starts() is read. A run
            // added at destruction may give more than three starts; only the first three are
            // checked.
            ASSERT_TRUE(recorder.waitForRuns(3));
        }
        const std::vector<SteadyClock::time_point> starts = recorder.starts();
        EXPECT_GE(msBetween(created, starts[0]), kEarlyTolerance * c.intervalMs);
        for (size_t i = 1; i < 3; ++i) {
            // Fixed delay: a slow callback stretches the period by its own duration.
            EXPECT_GE(msBetween(starts[i - 1], starts[i]),
                      kEarlyTolerance * (c.runTimeMs + c.intervalMs));
        }
        EXPECT_FALSE(recorder.ranOnOwnerThread());
        EXPECT_EQ(1, recorder.maxInFlight());
    }
    // Callbacks that return normally must make the executor log nothing.
    EXPECT_TRUE(m_log.drain().empty());
}

TEST_F(ScopedParallelExecutorTest, NewIntervalTakesEffectAfterThePendingWait)
{
    RunRecorder recorder;
    Gate intervalSet;
    // The executor's thread alone touches these; the second run starts after they are set.
    bool firstRun = true;
    SteadyClock::time_point firstRunEnd;
    const SteadyClock::time_point created = SteadyClock::now();
    ScopedParallelExecutor executor(
        [&] {
            recorder.run();
            if (firstRun) {
                // However late this thread gets to set the interval, the wait after the
                // first run is armed once it is set.
                EXPECT_TRUE(intervalSet.waitOpen());
                firstRun = false;
                firstRunEnd = SteadyClock::now();
            }
        },
        100);
    // This call may land before, during or after the first 100 ms wait. The first run blocks on
    // intervalSet until it returns, so the wait after that run always follows the 800 ms setting,
    // while an early call must not restart the pending wait.
    executor.setRunInterval(800);
    intervalSet.open();
    ASSERT_TRUE(recorder.waitForRuns(2));
    const std::vector<SteadyClock::time_point> starts = recorder.starts();
    EXPECT_LT(msBetween(created, starts[0]), 500); // the pending 100 ms wait kept its expiry
    EXPECT_GE(msBetween(firstRunEnd, starts[1]), kEarlyTolerance * 800);
}

TEST_F(ScopedParallelExecutorTest, DestroyingWhileWaitingRunsOnceMoreAtOnce)
{
    RunRecorder recorder;
    const SteadyClock::time_point created = SteadyClock::now();
    {
        // A 60 s interval destroyed at once: the destructor is expected to cut the wait short, run
        // the callback exactly once off the owner thread, and return within 5 s.
        ScopedParallelExecutor executor(recorder.callback(), 60000);
    }
    EXPECT_LT(msBetween(created, SteadyClock::now()), 5000);
    EXPECT_EQ(1u, recorder.runs());
    EXPECT_FALSE(recorder.ranOnOwnerThread());
}

TEST_F(ScopedParallelExecutorTest, DestroyingWhileRunningLetsTheRunFinishAndNothingFollows)
{
    Gate entered;
    Gate release;
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    // Held by unique_ptr so another thread can destroy it with reset while the test thread
    // watches.
    auto executor = std::make_unique<ScopedParallelExecutor>(
        [&] {
            ++runs;
            entered.open();
            release.waitOpen();
            finished = true;
        },
        10);
    ASSERT_TRUE(entered.waitOpen());

    std::atomic<bool> destroyed{false};
    std::atomic<pid_t> destroyerTid{0};
    std::thread destroyer([&] {
        // The kernel thread id names the entry under /proc/self/task that waitUntilAsleep reads;
        // std::thread::id gives no such number.
        destroyerTid = static_cast<pid_t>(::syscall(SYS_gettid));
        executor.reset();
        destroyed = true;
    });
    // The run ends only once the destructor waits for it, however late the destroyer
    // gets to run: asleep there for a while, it has stopped the executor.
    ASSERT_TRUE(waitUntilAsleep(destroyerTid, milliseconds(20)));
    EXPECT_FALSE(destroyed); // still waiting for the run under way
    release.open();
    destroyer.join();
    EXPECT_TRUE(finished);
    // One run only: with a 10 ms interval another would follow unless the destructor stopped the
    // executor before the run finished.
    EXPECT_EQ(1, runs);
}

TEST_F(ScopedParallelExecutorTest, ThrowingCallbackIsLoggedAndExecutorKeepsRunning)
{
    const struct {
        const char* name;
        ScopedParallelExecutor::Callback thrower;
        std::string expected;
    } cases[] = {
        {"std::exception", [] { throw std::runtime_error("boom"); }, kCallbackFailedText + "boom"},
        {"int", [] { throw 42; }, kCallbackFailedText + "unknown exception"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RunRecorder recorder;
        {
            ScopedParallelExecutor executor(
                [&] {
                    recorder.run();
                    // Called after recorder.run, so each throwing run is counted before it throws.
                    c.thrower();
                },
                5);
            ASSERT_TRUE(recorder.waitForRuns(3));
        }
        const std::vector<LogEntry> entries = m_log.drain();
        // Read after the executor is gone, so a run made at destruction is in both counts, and
        // each run must have logged exactly one line.
        EXPECT_EQ(recorder.runs(), entries.size()); // one line per throwing run
        for (LogEntry const& entry : entries) {
            EXPECT_EQ(L_ERROR, entry.severity);
            EXPECT_EQ(c.expected, entry.message);
        }
    }
}

TEST_F(ScopedParallelExecutorTest, RunWithoutCallbackIsSkippedSilently)
{
    RunRecorder recorder;
    ScopedParallelExecutor executor(ScopedParallelExecutor::Callback(), 5);
    // With a 5 ms interval, roughly ten runs find no callback in this time, and none may log.
    std::this_thread::sleep_for(milliseconds(50)); // several empty runs
    executor.setCallback(recorder.callback());
    ASSERT_TRUE(recorder.waitForRuns(2));
    EXPECT_TRUE(m_log.drain().empty());
}

TEST_F(ScopedParallelExecutorTest, DefaultExecutorRunsTheCallbackSetAfterOneSecond)
{
    RunRecorder recorder;
    const SteadyClock::time_point created = SteadyClock::now();
    ScopedParallelExecutor executor;
    executor.setCallback(recorder.callback());
    // The first wait was armed at construction with one second, so shortening the interval here
    // must only show from the second run on, which must then follow within 500 ms.
    executor.setRunInterval(20);
    ASSERT_TRUE(recorder.waitForRuns(2));
    const std::vector<SteadyClock::time_point> starts = recorder.starts();
    EXPECT_GE(msBetween(created, starts[0]), kEarlyTolerance * 1000);
    EXPECT_LT(msBetween(starts[0], starts[1]), 500);
}

TEST_F(ScopedParallelExecutorTest, RunUnderWayFinishesWithTheCallbackItStartedWith)
{
    Gate entered;
    Gate release;
    std::atomic<int> firstRuns{0};
    RunRecorder second;
    ScopedParallelExecutor executor(
        [&] {
            ++firstRuns;
            entered.open();
            release.waitOpen();
        },
        5);
    ASSERT_TRUE(entered.waitOpen());
    // The old callback is still blocked on release, so a return here, with no run of `second` yet,
    // shows that setCallback does not wait for the run under way.
    executor.setCallback(second.callback()); // must not wait for the run
    EXPECT_EQ(0u, second.runs());
    release.open();
    ASSERT_TRUE(second.waitForRuns(2));
    // The run under way ends with the old callback, and every later run uses the new one.
    EXPECT_EQ(1, firstRuns);
}

TEST_F(ScopedParallelExecutorTest, CallbackMayReconfigureItsOwnExecutor)
{
    RunRecorder recorder;
    std::atomic<int> firstRuns{0};
    ScopedParallelExecutor executor(ScopedParallelExecutor::Callback(), 10);
    executor.setCallback([&] {
        ++firstRuns;
        // Both calls come from inside a run on the executor's own thread. The test expects them to
        // return, and firstRuns staying at 1 shows the new callback takes over from the next run
        // on.
        executor.setRunInterval(1);
        executor.setCallback(recorder.callback()); // replaces the callback now running
    });
    ASSERT_TRUE(recorder.waitForRuns(3));
    EXPECT_EQ(1, firstRuns);
}

TEST_F(ScopedParallelExecutorTest, NonPositiveIntervalRunsBackToBack)
{
    // Zero, a negative and the most negative interval: 50 runs must start within kPatience, never
    // overlapping and never on the test thread.
    for (long interval : {0L, -5L, LONG_MIN}) {
        SCOPED_TRACE(interval);
        RunRecorder recorder;
        {
            ScopedParallelExecutor executor(recorder.callback(), interval);
            ASSERT_TRUE(recorder.waitForRuns(50));
        }
        EXPECT_EQ(1, recorder.maxInFlight());
        EXPECT_FALSE(recorder.ranOnOwnerThread());
    }
}

TEST_F(ScopedParallelExecutorTest, HugeIntervalWaitsUntilDestruction)
{
    RunRecorder recorder;
    {
        ScopedParallelExecutor executor(recorder.callback(), LONG_MAX);
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(0u, recorder.runs());
    }
    // The only run is the one that destruction triggers; the LONG_MAX wait itself never expired.
    EXPECT_EQ(1u, recorder.runs());
}

TEST_F(ScopedParallelExecutorTest, DelaySuspendsTheCallerForWholeSeconds)
{
    RunRecorder recorder;
    ScopedParallelExecutor executor(recorder.callback(), 60000);

    SteadyClock::time_point before = SteadyClock::now();
    // delay is static and takes seconds: 1 must block at least 950 ms, while 0 and -1 must return
    // within 500 ms.
    ScopedParallelExecutor::delay(1);
    EXPECT_GE(msBetween(before, SteadyClock::now()), 950);

    before = SteadyClock::now();
    ScopedParallelExecutor::delay(0);
    ScopedParallelExecutor::delay(-1);
    EXPECT_LT(msBetween(before, SteadyClock::now()), 500);

    // The executor's 60 s wait is not cut short by delay, so its callback has not run.
    EXPECT_EQ(0u, recorder.runs()); // no executor was touched
}

} // namespace
} // namespace Zelk
