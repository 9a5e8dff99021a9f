#include "log/defaultlogger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include "injectedfault.h"
#include "log/clock.h"
#include "log/consolelogger.h"
#include "log/log.h"
#include "tests/support/forkedchild.h"
#include "tests/support/recordingwriter.h"
#include "tests/support/scopedlogger.h"
#include "tests/support/watchdog.h"

namespace {

using Zelk::Clock;
using Zelk::L_INFO;
using Zelk::L_WARN;
using Zelk::Log;
using Zelk::LogEntry;
using Zelk::LogWriter;
using Zelk::Singleton;
using Zelk::Test::RecordingWriter;
using Zelk::Test::ScopedLogger;
using Zelk::Test::Watchdog;

// Empties the default writer of whatever earlier tests left in it.
void discardDefaultEntries()
{
    ::testing::internal::CaptureStdout();
    Singleton::getLogger()->writeEntries();
    ::testing::internal::GetCapturedStdout();
}

TEST(Singleton, DefaultIsOneConsoleLogger)
{
    LogWriter* const first = Singleton::getLogger();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(dynamic_cast<ConsoleLogger*>(first), nullptr);
    EXPECT_EQ(Singleton::getLogger(), first);
}

TEST(Singleton, InstalledWriterReplacesTheDefaultUntilNullIsInstalled)
{
    Singleton::setLogger(nullptr);
    discardDefaultEntries();
    LogWriter* const defaultWriter = Singleton::getLogger();
    Log() << Log::Info << "kept in the default" << Log::endl;

    RecordingWriter installed;
    {
        ScopedLogger scoped(&installed);
        EXPECT_EQ(Singleton::getLogger(), &installed);
        Log() << Log::Error << "to the installed one" << Log::endl;
    }
    EXPECT_EQ(Singleton::getLogger(), defaultWriter);

    std::vector<Zelk::LogEntry> written = installed.drain();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].message, "to the installed one");

    ::testing::internal::CaptureStdout();
    Singleton::getLogger()->writeEntries();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[INFO] kept in the default\n");
}

TEST(Singleton, EveryStatementReachesExactlyOneWriterWhileWritersAreSwapped)
{
    constexpr int kThreads = 3;
    constexpr int kPerThread = 2000;
    RecordingWriter a;
    RecordingWriter b;
    ScopedLogger scoped(&a);
    std::atomic<int> running{kThreads};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t)
        loggers.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i)
                Log() << Log::Info << "n" << i << Log::endl;
            --running;
        });
    for (int swaps = 0; running > 0; ++swaps)
        Singleton::setLogger(swaps % 2 == 0 ? &b : &a);
    for (std::thread& t : loggers)
        t.join();
    Singleton::setLogger(&a);

    EXPECT_EQ(a.drain().size() + b.drain().size(),
              static_cast<std::size_t>(kThreads * kPerThread));
}

// A batch on the installed writer queues its lines when it closes; a lock error then
// reaches whoever closes it, as a single post's does, and a swap no longer waits for it.
TEST(Singleton, BatchPassesTheLockErrorOfItsCloseOn)
{
    RecordingWriter writer;
    ScopedLogger scoped(&writer);
    {
        Singleton::PostBatch batch;
        Log() << Log::Info << "queued when closed" << Log::endl;
        EXPECT_TRUE(writer.drain().empty());
        batch.close();
        EXPECT_EQ(writer.drainLines(), std::vector<std::string>{"[INFO] queued when closed"});
    }
    {
        Singleton::PostBatch batch;
        Log() << Log::Info << "refused by the lock" << Log::endl;
        Zelk::testing::InjectedFault lockFails(Zelk::testing::InjectedFault::LOCK_FAILURE);
        EXPECT_THROW(batch.close(), boost::lock_error);
        EXPECT_TRUE(lockFails.fired());
        std::thread([] { Singleton::setLogger(nullptr); }).join();
    }
    EXPECT_TRUE(writer.drain().empty());
}

// The message of a deferred entry in these tests: "first:second".
void composePair(std::string& message, std::uint32_t first, std::uint32_t second)
{
    message += std::to_string(first) + ":" + std::to_string(second);
}

// A batch holds back this thread's posts to the installed writer until it closes, then
// queues them in their order into the writer installed at that moment, the ones it
// stamps with the time of its first post; an inner batch changes nothing; posts of other
// threads and direct posts to a writer pass.
TEST(Singleton, BatchQueuesThisThreadsPostsInOrderWhenItCloses)
{
    constexpr std::uint32_t kCapacity = Singleton::PostBatch::kCapacity;
    RecordingWriter writer;
    RecordingWriter other;
    ScopedLogger installed(&writer);
    std::vector<LogEntry> written;
    Clock::freeze(1000);
    {
        Singleton::PostBatch batch;
        Singleton::postDeferred(L_INFO, &composePair, 1, 2);
        Clock::shift(500);
        Log() << Log::Error << "statement " << 7 << Log::endl;
        {
            Singleton::PostBatch inner;
            Singleton::postText(L_WARN, "text");
        }
        std::thread([] { Log() << Log::Info << "other thread" << Log::endl; }).join();
        writer.postText(L_INFO, "direct");
        other.postText(L_INFO, "other writer");
        // Beyond its room the batch queues what it keeps, in order, into the writer
        // installed then.
        for (std::uint32_t i = 0; i < 2 * kCapacity; ++i)
            Singleton::postDeferred(L_INFO, &composePair, 9, i);
        written = writer.entries();
        // What it keeps when the writer is swapped goes to the new one.
        Singleton::setLogger(&other);
        Log() << Log::Info << "after the swap" << Log::endl;
    }
    EXPECT_EQ(writer.entries().size(), written.size());
    other.writeEntries();
    Clock::reset();

    // 3 entries before the loop: the first early queueing takes them and the loop's
    // first kCapacity - 3, the second the next kCapacity.
    std::vector<std::string> expected{"other thread", "direct", "1:2", "statement 7", "text"};
    for (std::uint32_t i = 0; i < 2 * kCapacity - 3; ++i)
        expected.push_back("9:" + std::to_string(i));
    EXPECT_EQ(writer.messages(), expected);
    std::vector<std::string> expectedRest{"other writer"};
    for (std::uint32_t i = 2 * kCapacity - 3; i < 2 * kCapacity; ++i)
        expectedRest.push_back("9:" + std::to_string(i));
    expectedRest.push_back("after the swap");
    EXPECT_EQ(other.messages(), expectedRest);

    ASSERT_EQ(written.size(), expected.size());
    EXPECT_EQ(written[2].timestamp, 1000);
    EXPECT_EQ(written[3].timestamp, 1000) << "one reading while the batch holds entries";
    EXPECT_EQ(written[4].timestamp, 1000);
    EXPECT_EQ(written[2 + kCapacity].timestamp, 1500) << "a new reading once it queued what it held";
}

// A batch left by an exception still queues what it holds.
TEST(Singleton, BatchLeftByAnExceptionQueuesItsPosts)
{
    RecordingWriter writer;
    ScopedLogger installed(&writer);
    try {
        Singleton::PostBatch batch;
        Singleton::postDeferred(L_INFO, &composePair, 1, 2);
        Log() << Log::Fail << "fatal" << Log::endl;
        throw std::runtime_error("leaves");
    } catch (std::runtime_error const&) {
    }
    writer.writeEntries();
    EXPECT_EQ(writer.messages(), (std::vector<std::string>{"1:2", "fatal"}));
}

// setLogger inside a batch does not wait for it, and the batch's lines go to the new
// writer: none into the replaced one, which its owner may destroy once setLogger
// returned (under ASan a line written there is a heap-use-after-free).
TEST(Singleton, BatchKeptAcrossASwapQueuesIntoTheNewWriterAfterTheOldIsDestroyed)
{
    auto replaced = std::make_unique<RecordingWriter>();
    RecordingWriter next;
    Singleton::setLogger(replaced.get());
    {
        Singleton::PostBatch batch;
        Log() << Log::Info << "kept before the swap" << Log::endl;
        Singleton::setLogger(&next);
        replaced.reset();
        Log() << Log::Warn << "kept after the swap" << Log::endl;
        batch.close();
    }
    Singleton::setLogger(nullptr);
    EXPECT_EQ(next.drainLines(), (std::vector<std::string>{"[INFO] kept before the swap", "[WARN] kept after the swap"}));
}

// Two threads, each inside a batch, both swap the writer: a swap does not wait for a
// batch, so neither waits for the other.
TEST(Singleton, SwapsInsideBatchesOnTwoThreadsReturn)
{
    RecordingWriter first;
    RecordingWriter a;
    RecordingWriter b;
    ScopedLogger scoped(&first);
    std::atomic<int> open{0};
    auto const swapInsideABatch = [&open](RecordingWriter* next, int n) {
        Singleton::PostBatch batch;
        Log() << Log::Info << "kept " << n << Log::endl;
        ++open;
        // Both batches open before either swaps (bounded).
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (open < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        Singleton::setLogger(next);
        Log() << Log::Info << "swapped " << n << Log::endl;
    };
    {
        Watchdog watchdog("setLogger inside batches on two threads");
        std::thread one(swapInsideABatch, &a, 1);
        std::thread two(swapInsideABatch, &b, 2);
        one.join();
        two.join();
    }
    ASSERT_EQ(open, 2);
    // Each line in exactly one writer: the one installed when its batch closed.
    std::vector<std::string> lines;
    for (RecordingWriter* writer : {&first, &a, &b}) {
        writer->writeEntries();
        for (std::string const& line : writer->messages())
            lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"kept 1", "kept 2", "swapped 1", "swapped 2"}));
}

// Once setLogger has returned no thread posts to the writer it replaced: statements
// begun before the swap, single posts and batches go to the new writer, and the old one
// may be drained and destroyed at once (a line posted to it after that is lost, or a
// heap-use-after-free under ASan).
TEST(Singleton, ReplacedWriterGetsNoLineOnceSetLoggerReturned)
{
    constexpr int kThreads = 3;
    constexpr int kPerThread = 300;
    constexpr int kMaxSwaps = 1000000;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto writer = std::make_unique<RecordingWriter>();
    Singleton::setLogger(writer.get());
    std::atomic<int> replaced{0}; // writers replaced and destroyed so far
    std::atomic<int> running{kThreads};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                if (t == 0) {
                    // Begun before a swap, ended once the replaced writer is gone.
                    Log log;
                    log << Log::Info << "n";
                    int const before = replaced;
                    while (replaced == before && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::yield();
                    log << i << Log::endl;
                } else if (t == 1) {
                    Singleton::postDeferred(L_INFO, &composePair, 1, static_cast<std::uint32_t>(i));
                    std::this_thread::yield();
                } else {
                    Singleton::PostBatch batch;
                    Log() << Log::Info << "b" << i << Log::endl;
                    std::this_thread::yield();
                }
            }
            --running;
        });
    std::size_t lines = 0;
    for (int swap = 0; swap < kMaxSwaps && running > 0 && std::chrono::steady_clock::now() < deadline; ++swap) {
        auto next = std::make_unique<RecordingWriter>();
        Singleton::setLogger(next.get());
        lines += writer->drain().size();
        writer = std::move(next); // the replaced one goes
        ++replaced;
    }
    for (std::thread& t : posters)
        t.join();
    Singleton::setLogger(nullptr);
    lines += writer->drain().size();
    EXPECT_EQ(running, 0);
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kPerThread));
}

class SingletonDeathTest : public ::testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs in a fresh child process, so the default writer does not exist yet and the
// threads race for its first use.
TEST_F(SingletonDeathTest, FirstUseFromManyThreadsCreatesOneDefault)
{
    EXPECT_EXIT(
        {
            constexpr int kThreads = 8;
            std::atomic<bool> go{false};
            std::vector<LogWriter*> seen(kThreads, nullptr);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    while (!go) {
                    }
                    seen[t] = Singleton::getLogger();
                });
            go = true;
            for (std::thread& t : threads)
                t.join();
            bool same = seen[0] != nullptr && dynamic_cast<ConsoleLogger*>(seen[0]) != nullptr;
            for (LogWriter* w : seen)
                same = same && w == seen[0];
            std::exit(same ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- The program's own fork handlers -----------------------------------------------------

// Registered before the library's, as by a static initializer linked ahead of the
// library: their prepare step runs after the library's, their parent and child steps
// before the library's. Each does what the test arms it with, else nothing.
enum ForkStep { PREPARE, PARENT, CHILD };
std::atomic<void (*)()> g_earlyStep[3] = {};

void runEarlyStep(ForkStep step)
{
    if (void (*const action)() = g_earlyStep[step].load()) {
        if (step == CHILD)
            ::alarm(15); // a child's hang ends as SIGALRM too: it has no alarm of its parent's
        action();
    }
}

__attribute__((constructor(101))) void registerEarlyForkHandlers()
{
    ::pthread_atfork([] { runEarlyStep(PREPARE); }, [] { runEarlyStep(PARENT); }, [] { runEarlyStep(CHILD); });
}

// The writer installed when fork() is called, and the one the program's handler installs.
RecordingWriter g_installedAtFork;
RecordingWriter g_handlersOwn;

// What the armed handler does: logs into the installed writer, installs its own, logs
// into that and drains it.
void logAndInstallAWriter()
{
    Log() << Log::Info << "before the swap" << Log::endl;
    Singleton::setLogger(&g_handlersOwn);
    Log() << Log::Info << "after the swap" << Log::endl;
    g_handlersOwn.writeEntries();
}

// Exit statuses of a process that checks its writers after the fork.
enum ForkCheck : int {
    FORK_CHECK_OK = 0,
    LINE_BEFORE_THE_SWAP_LOST = 2,
    LINE_AFTER_THE_SWAP_LOST = 3,
    WRONG_WRITER_INSTALLED = 4,
    LINE_AFTER_THE_FORK_LOST = 5,
    FORK_FAILED = 6,
    CHILD_FAILED = 7,
};

// In a process after the fork: the handler's lines and writer are there where it ran,
// and the writer that is installed takes a new line.
int checkAfterFork(bool handlerRanHere)
{
    if (handlerRanHere && g_installedAtFork.count("before the swap") != 1)
        return LINE_BEFORE_THE_SWAP_LOST;
    if (handlerRanHere && g_handlersOwn.count("after the swap") != 1)
        return LINE_AFTER_THE_SWAP_LOST;
    RecordingWriter& installed = handlerRanHere ? g_handlersOwn : g_installedAtFork;
    if (Singleton::getLogger() != &installed)
        return WRONG_WRITER_INSTALLED;
    Log() << Log::Info << "after the fork" << Log::endl;
    return installed.count("after the fork") == 1 ? FORK_CHECK_OK : LINE_AFTER_THE_FORK_LOST;
}

class EarlyForkHandlerDeathTest : public ::testing::TestWithParam<ForkStep>
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A program's fork handler that runs while the library holds its locks across the fork
// logs, installs a writer and drains, while another thread posts to the installed writer;
// fork() returns in both processes and each finds the lines where they belong.
TEST_P(EarlyForkHandlerDeathTest, LogsInstallsAWriterAndDrains)
{
    ForkStep const step = GetParam();
    EXPECT_EXIT(
        {
            ::alarm(15); // a hang ends as SIGALRM
            Singleton::setLogger(&g_installedAtFork);
            // A child of a sanitized process with threads must not allocate: the
            // posters run beside the fork unless the child's own handler logs there.
            // Two, so that posts are under way when fork() is called, whatever the
            // scheduling. Nothing drains the installed writer before the checks: each
            // stops posting after its share of the queue's bound, so that a fork slow to
            // reach the library's prepare step leaves room for the lines checked.
            bool const poster = Zelk::Test::CHILD_LIVES || step != CHILD;
            constexpr int kShare = 40000;
            static_assert(2 * kShare + 100 < LogWriter::kMaxQueuedEntries, "the checked lines fit");
            std::atomic<bool> stop{false};
            std::atomic<int> posted{0};
            std::vector<std::thread> busy;
            for (int t = 0; poster && t < 2; ++t)
                busy.emplace_back([&] {
                    for (int i = 0; !stop; ++i) {
                        if (i < kShare) {
                            Log() << Log::Info << "busy" << Log::endl;
                            ++posted;
                        } else {
                            std::this_thread::yield();
                        }
                    }
                });
            while (poster && posted < 100)
                std::this_thread::yield();
            g_earlyStep[step] = &logAndInstallAWriter;
            pid_t const child = ::fork();
            if (child == 0)
                std::_Exit(poster && !Zelk::Test::CHILD_LIVES ? FORK_CHECK_OK : checkAfterFork(step != PARENT));
            g_earlyStep[step] = nullptr;
            stop = true;
            for (std::thread& thread : busy)
                thread.join();
            int status = 0;
            if (child == -1 || ::waitpid(child, &status, 0) != child)
                std::_Exit(FORK_FAILED);
            if (!Zelk::Test::exitedWell(status))
                std::_Exit(CHILD_FAILED);
            std::_Exit(checkAfterFork(step != CHILD));
        },
        ::testing::ExitedWithCode(FORK_CHECK_OK), "");
}

std::string forkStepName(::testing::TestParamInfo<ForkStep> const& info)
{
    char const* const names[] = {"Prepare", "Parent", "Child"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(EveryStep, EarlyForkHandlerDeathTest, ::testing::Values(PREPARE, PARENT, CHILD),
                         forkStepName);

} // namespace
