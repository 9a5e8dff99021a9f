#include "node/connectedclient.h"

#include "log/clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using Zelk::Clock;
using Zelk::ConnectedClient;

// Runs `attempt` from a reset clock until one run starts and ends in the same second of
// the real clock, so that a real tick cannot move a boundary; returns that run's result.
template <typename F>
auto inOneSecond(F attempt) -> decltype(attempt())
{
    for (;;) {
        Clock::reset();
        std::time_t const start = std::time(nullptr);
        auto result = attempt();
        if (std::time(nullptr) == start)
            return result;
    }
}

ConnectedClient makeClient(unsigned char nodeId = 31)
{
    return ConnectedClient(nodeId, 1, 5, 100, 0);
}

class ConnectedClientTest : public ::testing::Test
{
protected:
    void TearDown() override { Clock::reset(); }
};

TEST_F(ConnectedClientTest, NewRecordIsFreshAndKeepsItsNodeId)
{
    ConnectedClient const client = makeClient(31);
    EXPECT_EQ(client.nodeId(), 31);
    EXPECT_FALSE(client.wasPoked());
    EXPECT_FALSE(client.hasTimedOut());
    EXPECT_EQ(ConnectedClient::time_out, 15.0f);
}

TEST_F(ConnectedClientTest, TimesOutAfterMoreThanFifteenSeconds)
{
    struct Case { std::time_t elapsed; bool timedOut; };
    Case const cases[] = {{0, false}, {14, false}, {15, false}, {16, true}, {17, true},
                          {86400, true}, {-1, false}, {-3600, false}};
    for (Case const& c : cases) {
        bool const timedOut = inOneSecond([&] {
            ConnectedClient const client = makeClient();
            Clock::shift(c.elapsed);
            return client.hasTimedOut();
        });
        EXPECT_EQ(timedOut, c.timedOut) << "elapsed " << c.elapsed;
    }
}

TEST_F(ConnectedClientTest, PokeSetsTheFlagAndRestartsTheTime)
{
    struct Result { bool poked; bool at15; bool at16; };
    Result const r = inOneSecond([] {
        ConnectedClient client = makeClient();
        Clock::shift(16);
        client.poke();
        bool const poked = client.wasPoked();
        Clock::shift(15);
        bool const at15 = client.hasTimedOut();
        Clock::shift(1);
        return Result{poked, at15, client.hasTimedOut()};
    });
    EXPECT_TRUE(r.poked);
    EXPECT_FALSE(r.at15);
    EXPECT_TRUE(r.at16);
}

TEST_F(ConnectedClientTest, ResetTimerClearsThePokeAndRestartsTheTime)
{
    struct Result { bool poked; bool at15; bool at16; };
    Result const r = inOneSecond([] {
        ConnectedClient client = makeClient();
        client.poke();
        Clock::shift(10);
        client.resetTimer();
        bool const poked = client.wasPoked();
        Clock::shift(15);
        bool const at15 = client.hasTimedOut();
        Clock::shift(1);
        return Result{poked, at15, client.hasTimedOut()};
    });
    EXPECT_FALSE(r.poked);
    EXPECT_FALSE(r.at15);
    EXPECT_TRUE(r.at16);
}

TEST_F(ConnectedClientTest, ClockSetBackDelaysTheTimeOut)
{
    struct Result { bool back; bool at15; bool at16; };
    Result const r = inOneSecond([] {
        ConnectedClient const client = makeClient();
        Clock::shift(-30);
        bool const back = client.hasTimedOut();
        Clock::shift(45); // 15 s past the last-seen time
        bool const at15 = client.hasTimedOut();
        Clock::shift(1);
        return Result{back, at15, client.hasTimedOut()};
    });
    EXPECT_FALSE(r.back);
    EXPECT_FALSE(r.at15);
    EXPECT_TRUE(r.at16);
}

TEST_F(ConnectedClientTest, OrdersByNodeId)
{
    EXPECT_TRUE(makeClient(3) < makeClient(200));
    EXPECT_FALSE(makeClient(200) < makeClient(3));
    EXPECT_FALSE(makeClient(7) < makeClient(7));
}

} // namespace
