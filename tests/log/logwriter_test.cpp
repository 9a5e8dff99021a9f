#include "log/logwriter.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "injectedfault.h"
#include "log/clock.h"
#include "log/defaultlogger.h"
#include "tests/support/recordingwriter.h"
#include "tests/support/scopedlogger.h"

namespace {

using Zelk::Clock;
using Zelk::Log;
using Zelk::LogEntry;
using Zelk::LogWriter;
using Zelk::testing::InjectedFault;
using Zelk::Test::RecordingWriter;
using Zelk::Test::ScopedLogger;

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

// A queue bound that a few posts fill, for the tests that need a full queue: one test
// fills the default bound.
constexpr std::size_t kSmallBound = 1000;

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

// Runs `threads` posters, each calling post(poster, i) for i from 0 to perThread - 1,
// while this thread drains `writer`; returns what was written, the rest drained after
// the posters ended included.
std::vector<LogEntry> drainWhilePosting(RecordingWriter& writer, int threads, int perThread,
                                        std::function<void(int, int)> const& post)
{
    std::atomic<int> running{threads};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                post(t, i);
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
    return written;
}

TEST(LogWriter, ThreadsPostWhileOneDrains)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    RecordingWriter writer;
    std::vector<LogEntry> const written = drainWhilePosting(writer, kThreads, kPerThread, [&](int t, int i) {
        writer.postEntry(entry(Zelk::L_INFO, std::to_string(t) + ":" + std::to_string(i)));
    });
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
    // a writer made by LogWriter() enforces it.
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
    std::size_t const max = kSmallBound;
    RecordingWriter writer(max);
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
    std::size_t const max = kSmallBound;
    RecordingWriter writer(max);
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

// The message of a deferred entry in these tests: "first:second", as a poster's
// sequence numbers are written.
void composePair(std::string& message, std::uint32_t first, std::uint32_t second)
{
    message += std::to_string(first) + ":" + std::to_string(second);
}

// The ways an entry reaches a writer: directly, or (a statement, the Singleton posts) as
// the installed writer, which a batch on the posting thread holds back.
enum class Post
{
    ENTRY,
    TEXT,
    DEFERRED,
    STATEMENT,
    INSTALLED_TEXT,
    INSTALLED_DEFERRED
};

void postAs(LogWriter& writer, Post how, int severity, std::uint32_t first, std::uint32_t second)
{
    std::string const text = std::to_string(first) + ":" + std::to_string(second);
    switch (how) {
    case Post::ENTRY:
        writer.postEntry(entry(severity, text));
        break;
    case Post::TEXT:
        writer.postText(severity, text);
        break;
    case Post::DEFERRED:
        writer.postDeferred(severity, &composePair, first, second);
        break;
    case Post::STATEMENT:
        Log() << (severity == Zelk::L_FAIL ? Log::Fail : Log::Info) << first << ':' << second << Log::endl;
        break;
    case Post::INSTALLED_TEXT:
        Zelk::Singleton::postText(severity, text);
        break;
    case Post::INSTALLED_DEFERRED:
        Zelk::Singleton::postDeferred(severity, &composePair, first, second);
        break;
    }
}

// Entries that compose their text when drained take their place among the others, carry
// the time they were posted, and reach the writer as the same LogEntry a text would.
TEST(LogWriter, DeferredEntriesKeepTheirPlaceAndTheTimeOfThePost)
{
    RecordingWriter writer;
    ScopedLogger installed(&writer);
    Clock::freeze(1000);
    writer.postEntry(entry(Zelk::L_ERROR, "entry"));
    writer.postDeferred(Zelk::L_INFO, &composePair, 1, 2);
    writer.postText(Zelk::L_WARN, "text");
    Log() << Log::Warn << "statement " << 7 << Log::endl;
    Clock::shift(500);
    writer.postDeferred(Zelk::L_ERROR, &composePair, 3, 4294967295u);
    Clock::shift(500); // the drain's time
    std::vector<LogEntry> const written = writer.drain();
    Clock::reset();

    EXPECT_EQ(messagesOf(written),
              (std::vector<std::string>{"entry", "1:2", "text", "statement 7", "3:4294967295"}));
    std::vector<int> severities;
    std::vector<std::time_t> times;
    for (LogEntry const& e : written) {
        severities.push_back(e.severity);
        times.push_back(e.timestamp);
    }
    EXPECT_EQ(severities, (std::vector<int>{Zelk::L_ERROR, Zelk::L_INFO, Zelk::L_WARN, Zelk::L_WARN, Zelk::L_ERROR}));
    // postEntry keeps the time its caller gave.
    EXPECT_EQ(times, (std::vector<std::time_t>{1, 1000, 1000, 1000, 1500}));
}

TEST(LogWriter, ThreadsPostEveryKindWhileOneDrains)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    RecordingWriter writer;
    ScopedLogger installed(&writer);
    Post const kinds[] = {Post::DEFERRED,       Post::ENTRY, Post::DEFERRED, Post::STATEMENT, Post::TEXT,
                          Post::INSTALLED_TEXT, Post::INSTALLED_DEFERRED};
    std::size_t const kindCount = std::size(kinds);
    std::vector<LogEntry> const written = drainWhilePosting(writer, kThreads, kPerThread, [&](int t, int i) {
        postAs(writer, kinds[static_cast<std::size_t>(i + t) % kindCount], Zelk::L_INFO, static_cast<std::uint32_t>(t),
               static_cast<std::uint32_t>(i));
    });
    expectEachWrittenOnce(written, kThreads, kPerThread);
}

// The bound, its report and the Fail exception hold for every kind of post.
// Batched posts are held to the bound entry by entry, as single posts are: the same
// entries kept, the same count dropped.
TEST(LogWriter, FullQueueDropsAndReportsEveryKindOfPostButKeepsFail)
{
    constexpr std::size_t max = kSmallBound;
    // As with the default bound, the queue fills in the middle of a batch.
    static_assert(max % Zelk::Singleton::PostBatch::kCapacity ==
                  LogWriter::kMaxQueuedEntries % Zelk::Singleton::PostBatch::kCapacity);
    for (bool const batched : {false, true})
    for (Post const how : {Post::DEFERRED, Post::TEXT, Post::STATEMENT, Post::INSTALLED_TEXT, Post::INSTALLED_DEFERRED}) {
        // A batch holds back the posts to the installed writer only.
        if (batched && (how == Post::DEFERRED || how == Post::TEXT))
            continue;
        SCOPED_TRACE(static_cast<int>(how) + (batched ? 10 : 0));
        RecordingWriter writer(max);
        ScopedLogger installed(&writer);
        {
            std::optional<Zelk::Singleton::PostBatch> batch;
            if (batched)
                batch.emplace();
            for (std::size_t i = 0; i < max + 5; ++i)
                postAs(writer, how, Zelk::L_INFO, 0, static_cast<std::uint32_t>(i));
            postAs(writer, how, Zelk::L_FAIL, 1, 0);
            postAs(writer, how, Zelk::L_INFO, 2, 0);
        }

        std::vector<LogEntry> const written = writer.drain();
        ASSERT_EQ(written.size(), max + 2);
        EXPECT_EQ(written.front().severity, Zelk::L_WARN);
        EXPECT_EQ(written.front().message, "Log queue full: 6 entries were dropped");
        EXPECT_EQ(written[1].message, "0:0");
        EXPECT_EQ(written[max].message, "0:" + std::to_string(max - 1));
        EXPECT_EQ(written.back().severity, Zelk::L_FAIL);
        EXPECT_EQ(written.back().message, "1:0");

        postAs(writer, how, Zelk::L_INFO, 3, 0);
        EXPECT_EQ(messagesOf(writer.drain()), (std::vector<std::string>{"3:0"}));
    }
}

TEST(LogWriter, BoundHoldsUnderConcurrentPostsOfEveryKind)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 30000;
    std::size_t const max = LogWriter::kMaxQueuedEntries;
    RecordingWriter writer;
    ScopedLogger installed(&writer);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            Post const how = t % 2 == 0 ? Post::DEFERRED : Post::TEXT;
            for (int i = 0; i < kPerThread; ++i)
                postAs(writer, how, Zelk::L_INFO, t, i);
        });
    for (std::thread& t : posters)
        t.join();

    std::vector<LogEntry> const written = writer.drain();
    ASSERT_EQ(written.size(), max + 1);
    EXPECT_EQ(written.front().message,
              "Log queue full: " + std::to_string(kThreads * kPerThread - max) + " entries were dropped");
}

// A deferred post allocates only when it opens a new block of the queue; without memory
// for it the entry is counted as an out-of-memory drop and the others stay in order.
TEST(LogWriter, DeferredPostWithoutMemoryIsCountedApart)
{
    RecordingWriter writer;
    std::uint32_t lost = 0;
    bool fired = false;
    std::uint32_t posted = 0;
    for (; posted < 5000 && !fired; ++posted) {
        InjectedFault noMemory(InjectedFault::OUT_OF_MEMORY);
        writer.postDeferred(Zelk::L_INFO, &composePair, 0, posted);
        fired = noMemory.fired();
        lost = posted;
    }
    ASSERT_TRUE(fired) << "no deferred post allocated";
    writer.postDeferred(Zelk::L_INFO, &composePair, 0, posted);

    std::vector<std::string> expected{"Out of memory: 1 log entries were dropped"};
    for (std::uint32_t i = 0; i <= posted; ++i)
        if (i != lost)
            expected.push_back("0:" + std::to_string(i));
    EXPECT_EQ(messagesOf(writer.drain()), expected);
}

void composeOrFail(std::string& message, std::uint32_t first, std::uint32_t second)
{
    if (first == 13)
        throw std::bad_alloc();
    composePair(message, first, second);
}

TEST(LogWriter, ComposingThatThrowsLosesOnlyItsEntry)
{
    RecordingWriter writer;
    writer.postDeferred(Zelk::L_INFO, &composeOrFail, 1, 0);
    writer.postDeferred(Zelk::L_INFO, &composeOrFail, 13, 0);
    writer.postDeferred(Zelk::L_INFO, &composeOrFail, 2, 0);
    EXPECT_THROW(writer.writeEntries(), std::bad_alloc);
    EXPECT_EQ(messagesOf(writer.drain()), (std::vector<std::string>{"1:0", "2:0"}));
}

} // namespace
