/*
 * Tests the console writer. Posted entries print only when `writeEntries` drains them, as one
 * "[SEVERITY] message" line each on standard output. An undefined severity is marked and printing
 * goes on. A Fail entry ends the process with status 1 right after its line. The death tests check
 * that in a child process whose standard output is sent to standard error.
 */
#include "log/consolelogger.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "log/defaultlogger.h"
#include "log/log.h"

namespace {

using Zelk::LogEntry;

// The timestamp keeps its default; only the severity and the message matter to the printed line.
LogEntry entry(int severity, std::string message)
{
    LogEntry e;
    e.severity = severity;
    e.message = std::move(message);
    return e;
}

// What draining `logger` prints on standard output.
std::string drained(ConsoleLogger& logger)
{
    ::testing::internal::CaptureStdout();
    logger.writeEntries();
    return ::testing::internal::GetCapturedStdout();
}

TEST(ConsoleLogger, PrintsOnePrefixedLinePerEntryInOrder)
{
    ConsoleLogger logger;
    // With nothing queued a drain prints nothing.
    EXPECT_EQ(drained(logger), "");

    logger.postEntry(entry(Zelk::L_INFO, "a"));
    logger.postEntry(entry(Zelk::L_WARN, "b"));
    logger.postEntry(entry(Zelk::L_ERROR, "c"));
    EXPECT_EQ(drained(logger), "[INFO] a\n[WARN] b\n[ERROR] c\n");
    // A drain removes what it printed, so a second one has nothing left.
    EXPECT_EQ(drained(logger), "");
}

TEST(ConsoleLogger, UndefinedSeverityIsMarkedAndTheProcessGoesOn)
{
    ConsoleLogger logger;
    // None of these values is a defined severity here. Each one prints as FAIL-undefined, unlike a
    // real Fail entry, which would end the process.
    for (int severity : {7, 4, -1, -100})
        logger.postEntry(entry(severity, "s" + std::to_string(severity)));
    logger.postEntry(entry(Zelk::L_INFO, "still here"));
    EXPECT_EQ(drained(logger), "[FAIL-undefined] s7\n[FAIL-undefined] s4\n"
                               "[FAIL-undefined] s-1\n[FAIL-undefined] s-100\n"
                               "[INFO] still here\n");
}

TEST(ConsoleLogger, TimestampIsNotPrinted)
{
    ConsoleLogger logger;
    LogEntry e = entry(Zelk::L_WARN, "");
    e.timestamp = 1234567890;
    logger.postEntry(e);
    // Only the prefix, a space and the empty message are printed.
    EXPECT_EQ(drained(logger), "[WARN] \n");
}

TEST(ConsoleLogger, DestroyedWithQueuedEntriesPrintsNothing)
{
    ::testing::internal::CaptureStdout();
    {
        ConsoleLogger logger;
        logger.postEntry(entry(Zelk::L_ERROR, "never printed"));
        logger.postEntry(entry(Zelk::L_FAIL, "never ends the process"));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

class ConsoleLoggerDeathTest : public ::testing::Test
{
protected:
    // The threadsafe style runs the child as a fresh run of the test binary rather than a bare
    // fork.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The child sends its standard output to standard error, which the death test matches
// as a whole: the Fail line is the last thing printed.
void stdoutToStderr()
{
    // Flushes output buffered so far before the descriptor is redirected, so it does not turn up
    // in the matched text.
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

TEST_F(ConsoleLoggerDeathTest, FailEntryEndsTheProcessWithStatusOneAfterItsLine)
{
    // The match ends at the Fail line, so "after" and "drain returned" never print: the process
    // exits inside `writeEntries`.
    EXPECT_EXIT(
        {
            stdoutToStderr();
            ConsoleLogger logger;
            logger.postEntry(entry(Zelk::L_INFO, "before"));
            logger.postEntry(entry(Zelk::L_FAIL, "x"));
            logger.postEntry(entry(Zelk::L_INFO, "after"));
            logger.writeEntries();
            std::fputs("drain returned\n", stderr);
        },
        ::testing::ExitedWithCode(1), "^\\[INFO\\] before\n\\[FAIL\\] x\n$");
}

// Entries whose text is composed at the drain print before a Fail entry behind them;
// none behind it prints.
void composeNumbered(std::string& message, std::uint32_t first, std::uint32_t)
{
    // Only the first number goes into the message; the second is ignored.
    message += "deferred " + std::to_string(first);
}

TEST_F(ConsoleLoggerDeathTest, FailEntryBehindDeferredEntriesEndsTheProcessAfterThem)
{
    EXPECT_EXIT(
        {
            stdoutToStderr();
            ConsoleLogger logger;
            logger.postDeferred(Zelk::L_INFO, &composeNumbered, 1, 0);
            logger.postDeferred(Zelk::L_WARN, &composeNumbered, 2, 0);
            logger.postText(Zelk::L_FAIL, "x");
            logger.postDeferred(Zelk::L_INFO, &composeNumbered, 3, 0);
            logger.writeEntries();
            std::fputs("drain returned\n", stderr);
        },
        ::testing::ExitedWithCode(1), "^\\[INFO\\] deferred 1\n\\[WARN\\] deferred 2\n\\[FAIL\\] x\n$");
}

TEST_F(ConsoleLoggerDeathTest, FailStatementEndsTheProcessWhenWrittenNotWhenPosted)
{
    // "posted" precedes the Fail line, so posting through the installed default writer only queues
    // the entry; the exit comes at the drain.
    EXPECT_EXIT(
        {
            stdoutToStderr();
            Zelk::Log() << Zelk::Log::Fail << "lost " << 3 << Zelk::Log::endl;
            std::fputs("posted\n", stderr);
            Zelk::Singleton::getLogger()->writeEntries();
            std::fputs("drain returned\n", stderr);
        },
        ::testing::ExitedWithCode(1), "^posted\n\\[FAIL\\] lost 3\n$");
}

} // namespace
