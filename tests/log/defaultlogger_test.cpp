#include "log/defaultlogger.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "injectedfault.h"
#include "log/consolelogger.h"
#include "log/log.h"
#include "tests/support/recordingwriter.h"
#include "tests/support/scopedlogger.h"

namespace {

using Zelk::Log;
using Zelk::LogWriter;
using Zelk::Singleton;
using Zelk::Test::RecordingWriter;
using Zelk::Test::ScopedLogger;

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

} // namespace
