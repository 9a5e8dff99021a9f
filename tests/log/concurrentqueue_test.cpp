#include "log/concurrentqueue.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "injectedfault.h"
#include "tests/support/holdpoint.h"

namespace {

using Zelk::Test::HoldPoint;
using Zelk::testing::InjectedFault;

using Queue = concurrent_queue<int, BoostThreaded>;

// Enough elements to fill several of the queue's blocks, whatever their size.
constexpr int MANY = 5000;

std::vector<int> popAll(Queue& queue)
{
    std::vector<int> popped;
    int value = 0;
    while (queue.try_pop(value))
        popped.push_back(value);
    return popped;
}

std::vector<int> upTo(int end)
{
    std::vector<int> values;
    for (int i = 0; i < end; ++i)
        values.push_back(i);
    return values;
}

TEST(ConcurrentQueue, FirstInFirstOutAcrossBlocksWithPopsBetweenPushes)
{
    Queue queue;
    int untouched = -7;
    EXPECT_FALSE(queue.try_pop(untouched));
    EXPECT_EQ(untouched, -7);

    // Pops at irregular points, also while the front and the back share a block.
    std::vector<int> popped;
    int next = 0;
    for (int burst : {1, 3, 200, 1, 700, 127, 128, 129, 2000, 1711}) {
        for (int i = 0; i < burst; ++i)
            EXPECT_TRUE(queue.push(int(next++)));
        int value = 0;
        for (int i = 0; i < burst / 2 && queue.try_pop(value); ++i)
            popped.push_back(value);
    }
    std::vector<int> const rest = popAll(queue);
    popped.insert(popped.end(), rest.begin(), rest.end());
    EXPECT_EQ(popped, upTo(next));
    EXPECT_FALSE(queue.try_pop(untouched));

    // Emptied, it takes elements again.
    EXPECT_TRUE(queue.push(42));
    EXPECT_EQ(popAll(queue), std::vector<int>{42});
}

TEST(ConcurrentQueue, LimitRefusesAndCountsPushesUntilAPopMakesRoom)
{
    concurrent_queue<std::unique_ptr<int>, BoostThreaded> queue;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(queue.push(std::make_unique<int>(i), 3));

    std::unique_ptr<int> refused = std::make_unique<int>(3);
    EXPECT_FALSE(queue.push(std::move(refused), 3));
    ASSERT_NE(refused, nullptr) << "a refused value stays with the caller";
    EXPECT_FALSE(queue.push(std::move(refused), 2));
    // Without a limit the push goes beyond it; limited pushes stay refused.
    EXPECT_TRUE(queue.push(std::move(refused)));
    EXPECT_FALSE(queue.push(std::make_unique<int>(4), 4));
    EXPECT_EQ(queue.take_refused(), 3u);
    EXPECT_EQ(queue.take_refused(), 0u);

    std::unique_ptr<int> out;
    ASSERT_TRUE(queue.try_pop(out));
    EXPECT_EQ(*out, 0);
    ASSERT_TRUE(queue.try_pop(out));
    EXPECT_EQ(*out, 1);
    EXPECT_TRUE(queue.push(std::make_unique<int>(5), 3));
    EXPECT_FALSE(queue.push(std::make_unique<int>(6), 3));
    EXPECT_EQ(queue.take_refused(), 1u);

    std::vector<int> rest;
    while (queue.try_pop(out))
        rest.push_back(*out);
    EXPECT_EQ(rest, (std::vector<int>{2, 3, 5}));
}

// A run pushed at once goes in in order, each element within its own limit as a single
// push: refused ones are counted and stay with the caller, and a later one may still go
// in (an unlimited one beyond the limit).
TEST(ConcurrentQueue, RunPushesEachElementAsASinglePushWould)
{
    concurrent_queue<std::unique_ptr<int>, BoostThreaded> queue;
    EXPECT_TRUE(queue.push(std::make_unique<int>(0), 3));
    std::vector<std::unique_ptr<int>> run;
    for (int i = 1; i <= 5; ++i)
        run.push_back(std::make_unique<int>(i));
    // 4 goes beyond the limit; the others are held to 3.
    auto const limitOf = [](std::unique_ptr<int> const& value) { return *value == 4 ? Queue::UNLIMITED : 3; };
    EXPECT_EQ(queue.push(run.data(), run.size(), limitOf), run.size());
    EXPECT_EQ(queue.take_refused(), 2u);
    EXPECT_EQ(run[0], nullptr);
    EXPECT_EQ(run[1], nullptr);
    ASSERT_NE(run[2], nullptr) << "a refused value stays with the caller";
    EXPECT_EQ(*run[2], 3);
    EXPECT_EQ(run[3], nullptr);
    ASSERT_NE(run[4], nullptr);

    std::vector<int> popped;
    std::unique_ptr<int> out;
    while (queue.try_pop(out))
        popped.push_back(*out);
    EXPECT_EQ(popped, (std::vector<int>{0, 1, 2, 4}));
}

// A run stops at the element that finds no memory for a new block and says which one;
// the elements before it are in, it and those behind it are left alone.
TEST(ConcurrentQueue, RunWithoutMemoryForABlockStopsAtThatElement)
{
    Queue queue;
    std::vector<int> values = upTo(MANY);
    auto const unlimited = [](int) { return Queue::UNLIMITED; };
    std::size_t done = 0;
    int failed = 0;
    while (done < values.size()) {
        {
            InjectedFault noMemory(InjectedFault::OUT_OF_MEMORY);
            done += queue.push(values.data() + done, values.size() - done, unlimited);
            if (done == values.size())
                break;
            EXPECT_TRUE(noMemory.fired());
        }
        ++failed;
        // The same element pushed again goes in.
        EXPECT_EQ(queue.push(values.data() + done, 1, unlimited), 1u);
        ++done;
    }
    EXPECT_GT(failed, 1) << "each new block is allocated by a push";
    EXPECT_EQ(queue.take_refused(), 0u);
    EXPECT_EQ(popAll(queue), upTo(MANY));
}

TEST(ConcurrentQueue, DestructionDestroysTheElementsStillQueued)
{
    auto const counted = std::make_shared<int>(0);
    {
        concurrent_queue<std::shared_ptr<int>, BoostThreaded> queue;
        for (int i = 0; i < MANY; ++i)
            queue.push(std::shared_ptr<int>(counted));
        std::shared_ptr<int> out;
        for (int i = 0; i < MANY / 3; ++i)
            ASSERT_TRUE(queue.try_pop(out));
        out.reset();
        EXPECT_EQ(counted.use_count(), 1 + MANY - MANY / 3);
    }
    EXPECT_EQ(counted.use_count(), 1);
}

// A push that finds no memory for a new block throws and leaves the queue as it was;
// the same value pushed again goes in.
TEST(ConcurrentQueue, PushWithoutMemoryForABlockChangesNothing)
{
    Queue queue;
    int failed = 0;
    for (int i = 0; i < MANY; ++i) {
        bool refused = false;
        {
            InjectedFault noMemory(InjectedFault::OUT_OF_MEMORY);
            try {
                queue.push(int(i));
            } catch (std::bad_alloc const&) {
                refused = true;
                EXPECT_TRUE(noMemory.fired());
            }
        }
        if (refused) {
            ++failed;
            EXPECT_TRUE(queue.push(int(i)));
        }
    }
    EXPECT_GT(failed, 1) << "each new block is allocated by a push";
    EXPECT_EQ(popAll(queue), upTo(MANY));
}

TEST(ConcurrentQueue, LockErrorLeavesTheValueAndTheQueueAlone)
{
    concurrent_queue<std::unique_ptr<int>, BoostThreaded> queue;
    std::unique_ptr<int> value = std::make_unique<int>(1);
    {
        InjectedFault lockFails(InjectedFault::LOCK_FAILURE);
        EXPECT_THROW(queue.push(std::move(value)), boost::lock_error);
        EXPECT_TRUE(lockFails.fired());
    }
    ASSERT_NE(value, nullptr);
    {
        InjectedFault lockFails(InjectedFault::LOCK_FAILURE);
        EXPECT_THROW(queue.push(&value, 1, [](std::unique_ptr<int> const&) { return Queue::UNLIMITED; }),
                     boost::lock_error);
    }
    ASSERT_NE(value, nullptr);
    std::unique_ptr<int> out;
    EXPECT_FALSE(queue.try_pop(out));
    {
        InjectedFault lockFails(InjectedFault::LOCK_FAILURE);
        EXPECT_THROW(queue.try_pop(out), boost::lock_error);
    }
}

// An element whose move into the queue (a push) or out of it (a pop) may be held up.
struct Slow
{
    int value = 0;
    HoldPoint* holdPush = nullptr; // moves construct: what a push does
    HoldPoint* holdPop = nullptr;  // moves assign: what a pop does

    Slow() = default;
    Slow(int v, HoldPoint* push, HoldPoint* pop) : value(v), holdPush(push), holdPop(pop) {}
    Slow(Slow&& other) noexcept : value(other.value), holdPush(other.holdPush), holdPop(other.holdPop)
    {
        if (holdPush != nullptr)
            holdPush->here();
    }
    Slow& operator=(Slow&& other) noexcept
    {
        value = other.value;
        holdPush = other.holdPush;
        holdPop = other.holdPop;
        if (holdPop != nullptr)
            holdPop->here();
        return *this;
    }
};

// Pushes and pops take locks of their own: a push goes in while a pop is held up inside
// the queue, and a pop comes out while a push is.
TEST(ConcurrentQueue, PushesAndPopsDoNotWaitForEachOther)
{
    {
        concurrent_queue<Slow, BoostThreaded> queue;
        HoldPoint hold;
        ASSERT_TRUE(queue.push(Slow(1, nullptr, &hold)));
        Slow out;
        std::thread popper([&] { EXPECT_TRUE(queue.try_pop(out)); });
        ASSERT_TRUE(hold.awaitInside());
        EXPECT_TRUE(queue.push(Slow(2, nullptr, nullptr)));
        hold.release();
        popper.join();
        EXPECT_FALSE(hold.heldTooLong()) << "the push waited for the pop";
        EXPECT_EQ(out.value, 1);
        ASSERT_TRUE(queue.try_pop(out));
        EXPECT_EQ(out.value, 2);
    }
    {
        concurrent_queue<Slow, BoostThreaded> queue;
        HoldPoint hold;
        ASSERT_TRUE(queue.push(Slow(1, nullptr, nullptr)));
        std::thread pusher([&] { EXPECT_TRUE(queue.push(Slow(2, &hold, nullptr))); });
        ASSERT_TRUE(hold.awaitInside());
        Slow out;
        EXPECT_TRUE(queue.try_pop(out));
        EXPECT_EQ(out.value, 1);
        hold.release();
        pusher.join();
        EXPECT_FALSE(hold.heldTooLong()) << "the pop waited for the push";
    }
}

// Several producers and consumers at once: every element is taken exactly once, and
// each consumer takes each producer's elements in the order they were pushed.
TEST(ConcurrentQueue, ProducersAndConsumersAtOnce)
{
    constexpr int PRODUCERS = 4;
    constexpr int CONSUMERS = 2;
    constexpr int PER_PRODUCER = 20000;
    concurrent_queue<std::pair<int, int>, BoostThreaded> queue;
    std::atomic<int> producing{PRODUCERS};

    std::vector<std::vector<std::pair<int, int>>> taken(CONSUMERS);
    std::vector<std::thread> threads;
    for (int p = 0; p < PRODUCERS; ++p)
        threads.emplace_back([&queue, &producing, p] {
            for (int i = 0; i < PER_PRODUCER; ++i)
                queue.push(std::make_pair(p, i));
            --producing;
        });
    for (int c = 0; c < CONSUMERS; ++c)
        threads.emplace_back([&queue, &producing, &taken, c] {
            std::pair<int, int> element;
            for (;;) {
                bool const done = producing.load() == 0;
                while (queue.try_pop(element))
                    taken[c].push_back(element);
                if (done)
                    return;
            }
        });
    for (std::thread& thread : threads)
        thread.join();

    std::map<int, std::vector<int>> byProducer;
    for (auto const& consumer : taken) {
        std::map<int, int> last;
        for (auto const& element : consumer) {
            auto const previous = last.find(element.first);
            if (previous != last.end()) {
                ASSERT_LT(previous->second, element.second) << "producer " << element.first;
            }
            last[element.first] = element.second;
            byProducer[element.first].push_back(element.second);
        }
    }
    ASSERT_EQ(static_cast<int>(byProducer.size()), PRODUCERS);
    for (auto& producer : byProducer) {
        std::sort(producer.second.begin(), producer.second.end());
        EXPECT_EQ(producer.second, upTo(PER_PRODUCER)) << "producer " << producer.first;
    }
}

} // namespace
