#include "log/logwriter.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "injectedfault.h"
#include "recordingwriter.h"

namespace {

using Zelk::LogEntry;
using Zelk::LogWriter;
using Zelk::testing::InjectedFault;
using Zelk::testing::RecordingWriter;

LogEntry entry(int severity, std::string message)
{
    LogEntry e;
    e.severity = severity;
    e.message = std::move(message);
    e.timestamp = 1;
    return e;
}

std::vector<std::string> messagesOf(std::vector<LogEntry> const& entries)
{
    std::vector<std::string> messages;
    for (LogEntry const& e : entries)
        messages.push_back(e.message);
    return messages;
}

TEST(LogWriter, DrainWritesInPostingOrderOnce)
{
    RecordingWriter writer;
    EXPECT_TRUE(writer.drain().empty());

    writer.postEntry(entry(Zelk::L_INFO, "a"));
    writer.postEntry(entry(Zelk::L_WARN, "b"));
    writer.postEntry(entry(Zelk::L_ERROR, "c"));
    std::vector<LogEntry> written = writer.drain();
    EXPECT_EQ(messagesOf(written), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[1].severity, Zelk::L_WARN);
    EXPECT_EQ(written[1].timestamp, 1);

    EXPECT_TRUE(writer.drain().empty());
}

// A writer whose output step logs again, as a sink that reports its own trouble would.
class ReentrantWriter : public RecordingWriter
{
public:
    void writeString(LogEntry const& e) override
    {
        RecordingWriter::writeString(e);
        if (e.message == "first")
            postEntry(entry(Zelk::L_WARN, "posted while writing"));
    }
};

TEST(LogWriter, EntryPostedByWriteStringIsWrittenBySameDrain)
{
    ReentrantWriter writer;
    writer.postEntry(entry(Zelk::L_INFO, "first"));
    EXPECT_EQ(messagesOf(writer.drain()),
              (std::vector<std::string>{"first", "posted while writing"}));
}

class ThrowingWriter : public RecordingWriter
{
public:
    void writeString(LogEntry const& e) override
    {
        if (e.message == "bad")
            throw std::runtime_error("sink failed");
        RecordingWriter::writeString(e);
    }
};

TEST(LogWriter, ThrowingWriteStringLosesOnlyItsEntry)
{
    ThrowingWriter writer;
    writer.postEntry(entry(Zelk::L_INFO, "a"));
    writer.postEntry(entry(Zelk::L_INFO, "bad"));
    writer.postEntry(entry(Zelk::L_INFO, "c"));
    EXPECT_THROW(writer.writeEntries(), std::runtime_error);
    EXPECT_EQ(messagesOf(writer.drain()), (std::vector<std::string>{"a", "c"}));
}

// Every entry of every poster is written exactly once, each poster's in its own order.
void expectEachWrittenOnce(std::vector<LogEntry> const& written, int threads, int perThread)
{
    std::map<int, int> next; // poster -> next expected sequence number
    for (LogEntry const& e : written) {
        std::size_t const colon = e.message.find(':');
        ASSERT_NE(colon, std::string::npos) << e.message;
        int const poster = std::stoi(e.message.substr(0, colon));
        int const sequence = std::stoi(e.message.substr(colon + 1));
        ASSERT_EQ(sequence, next[poster]) << "poster " << poster;
        ++next[poster];
    }
    ASSERT_EQ(static_cast<int>(next.size()), threads);
    for (auto const& p : next)
        EXPECT_EQ(p.second, perThread) << "poster " << p.first;
}

TEST(LogWriter, ThreadsPostWhileOneDrains)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    RecordingWriter writer;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                writer.postEntry(entry(Zelk::L_INFO, std::to_string(t) + ":" + std::to_string(i)));
            --running;
        });

    std::vector<LogEntry> written;
    while (running > 0) {
        std::vector<LogEntry> part = writer.drain();
        written.insert(written.end(), part.begin(), part.end());
    }
    for (std::thread& t : posters)
        t.join();
    std::vector<LogEntry> rest = writer.drain();
    written.insert(written.end(), rest.begin(), rest.end());

    expectEachWrittenOnce(written, kThreads, kPerThread);
}

TEST(LogWriter, ConcurrentDrainersWriteEachEntryOnce)
{
    constexpr int kPerThread = 20000;
    RecordingWriter writer;
    for (int i = 0; i < kPerThread; ++i)
        writer.postEntry(entry(Zelk::L_INFO, "0:" + std::to_string(i)));

    std::thread other([&] { writer.writeEntries(); });
    writer.writeEntries();
    other.join();

    std::vector<LogEntry> written = writer.drain();
    // Lines of two drainers interleave arbitrarily; only "once each" holds.
    std::sort(written.begin(), written.end(), [](LogEntry const& a, LogEntry const& b) {
        return std::stoi(a.message.substr(2)) < std::stoi(b.message.substr(2));
    });
    expectEachWrittenOnce(written, 1, kPerThread);
}

TEST(LogWriter, FullQueueDropsAndReportsOnceButKeepsFail)
{
    RecordingWriter writer;
    std::size_t const max = LogWriter::kMaxQueuedEntries;
    // Pins the bound's value only (the benchmarks quote it); what follows checks that
    // the writer enforces it.
    ASSERT_EQ(max, 100000u);
    for (std::size_t i = 0; i < max + 5; ++i)
        writer.postEntry(entry(Zelk::L_INFO, std::to_string(i)));
    writer.postEntry(entry(Zelk::L_FAIL, "fatal"));
    writer.postEntry(entry(Zelk::L_ERROR, "dropped too"));

    std::vector<LogEntry> written = writer.drain();
    ASSERT_EQ(written.size(), max + 2);
    EXPECT_EQ(written.front().severity, Zelk::L_WARN);
    EXPECT_EQ(written.front().message, "Log queue full: 6 entries were dropped");
    EXPECT_EQ(written[1].message, "0");
    EXPECT_EQ(written[max].message, std::to_string(max - 1));
    EXPECT_EQ(written.back().severity, Zelk::L_FAIL);
    EXPECT_EQ(written.back().message, "fatal");

    // The count was reset, and the drained queue takes entries again.
    writer.postEntry(entry(Zelk::L_INFO, "again"));
    EXPECT_EQ(messagesOf(writer.drain()), (std::vector<std::string>{"again"}));
}

TEST(LogWriter, BoundHoldsUnderConcurrentPosts)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 30000;
    std::size_t const max = LogWriter::kMaxQueuedEntries;
    RecordingWriter writer;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i)
                writer.postEntry(entry(Zelk::L_INFO, "x"));
        });
    for (std::thread& t : posters)
        t.join();

    std::vector<LogEntry> written = writer.drain();
    ASSERT_EQ(written.size(), max + 1);
    EXPECT_EQ(written.front().message,
              "Log queue full: " + std::to_string(kThreads * kPerThread - max) +
                  " entries were dropped");
}

// A post refused by the lock leaves with the lock error and keeps no place in the bound:
// a full bound's worth of entries still fits after it.
TEST(LogWriter, LockErrorLeavesThePostAndGivesItsPlaceBack)
{
    RecordingWriter writer;
    std::size_t const max = LogWriter::kMaxQueuedEntries;
    LogEntry const refused = entry(Zelk::L_INFO, "refused by the lock");
    {
        InjectedFault lockFails(InjectedFault::LOCK_FAILURE);
        EXPECT_THROW(writer.postEntry(refused), boost::lock_error);
        EXPECT_TRUE(lockFails.fired());
    }
    for (std::size_t i = 0; i < max; ++i)
        writer.postEntry(entry(Zelk::L_INFO, std::to_string(i)));

    std::vector<LogEntry> written = writer.drain();
    ASSERT_EQ(written.size(), max);
    EXPECT_EQ(written.front().message, "0");
    EXPECT_EQ(written.back().message, std::to_string(max - 1));
}

TEST(LogWriter, OutOfMemoryIsReportedApartFromAFullQueue)
{
    RecordingWriter writer;
    std::size_t const max = LogWriter::kMaxQueuedEntries;
    // Longer than a string keeps in place: queuing a copy needs memory.
    LogEntry const tooLong = entry(Zelk::L_ERROR, "an entry that finds no memory for its copy");
    {
        InjectedFault noMemory(InjectedFault::OUT_OF_MEMORY);
        writer.postEntry(tooLong);
        EXPECT_TRUE(noMemory.fired());
    }
    for (std::size_t i = 0; i < max + 2; ++i)
        writer.postEntry(entry(Zelk::L_INFO, std::to_string(i)));

    std::vector<LogEntry> written = writer.drain();
    ASSERT_EQ(written.size(), max + 2);
    EXPECT_EQ(written[0].severity, Zelk::L_WARN);
    EXPECT_EQ(written[0].message, "Log queue full: 2 entries were dropped");
    EXPECT_EQ(written[1].severity, Zelk::L_WARN);
    EXPECT_EQ(written[1].message, "Out of memory: 1 log entries were dropped");
    EXPECT_EQ(written[2].message, "0");
    EXPECT_EQ(written.back().message, std::to_string(max - 1));

    // Both counts start again from 0: a lone out-of-memory drop gives its line alone.
    {
        InjectedFault noMemory(InjectedFault::OUT_OF_MEMORY);
        writer.postEntry(tooLong);
    }
    writer.postEntry(entry(Zelk::L_INFO, "again"));
    EXPECT_EQ(messagesOf(writer.drain()),
              (std::vector<std::string>{"Out of memory: 1 log entries were dropped", "again"}));
}

} // namespace
