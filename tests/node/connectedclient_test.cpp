/*
 * Checks the ConnectedClient record: its identification getters, its time-out, and its ordering.
 * The time-out is computed from the moment the client was last seen, measured against the clock
 * that tests move with Clock::shift. poke and resetTimer restart that moment, and poke sets a flag
 * that resetTimer clears. Each case builds a fresh client, so every shift counts from that
 * client's creation.
 */
#include "node/connectedclient.h"

#include "log/clock.h"
#include "tests/support/movableclock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using Zelk::Clock;
using Zelk::ConnectedClient;
using Zelk::Test::MovableClock;

// Only the node id varies, so ordering tests can compare clients that differ in nothing else.
ConnectedClient makeClient(unsigned char nodeId = 31)
{
    return ConnectedClient(nodeId, 1, 5, 100, 0);
}

class ConnectedClientTest : public ::testing::Test
{
protected:
    // Present for the whole test, so Clock::shift moves the time the client compares against.
    MovableClock m_clock;
};

TEST_F(ConnectedClientTest, NewRecordIsFreshAndKeepsItsIdentification)
{
    ConnectedClient const client(31, 7, 5, 100, 2);
    EXPECT_EQ(client.nodeId(), 31);
    EXPECT_EQ(client.hardwareRevision(), 7);
    EXPECT_EQ(client.softwareRevision(), 5);
    EXPECT_EQ(client.idDistribution(), 100);
    EXPECT_EQ(client.headerType(), 2);
    EXPECT_FALSE(client.wasPoked());
    EXPECT_FALSE(client.hasTimedOut());
}

TEST_F(ConnectedClientTest, TimeOutIsTheBoundaryHasTimedOutApplies)
{
    ConnectedClient const client = makeClient();
    // At exactly time_out seconds the client is still fresh: hasTimedOut needs strictly more, and
    // one further second crosses the boundary.
    Clock::shift(static_cast<std::time_t>(ConnectedClient::time_out));
    EXPECT_FALSE(client.hasTimedOut());
    Clock::shift(1);
    EXPECT_TRUE(client.hasTimedOut());
}

TEST_F(ConnectedClientTest, TimesOutAfterMoreThanFifteenSeconds)
{
    struct Case { std::time_t elapsed; bool timedOut; };
    // 15 s is still fresh and 16 s has timed out; negative shifts (the clock set back) never time
    // out, however far back.
    Case const cases[] = {{0, false}, {14, false}, {15, false}, {16, true}, {17, true},
                          {86400, true}, {-1, false}, {-3600, false}};
    for (Case const& c : cases) {
        ConnectedClient const client = makeClient();
        Clock::shift(c.elapsed);
        EXPECT_EQ(client.hasTimedOut(), c.timedOut) << "elapsed " << c.elapsed;
    }
}

TEST_F(ConnectedClientTest, PokeResetTimerAndClockSetBackMoveTheTimeOut)
{
    struct Case
    {
        char const* name;
        void (*step)(ConnectedClient&);
        bool poked;           // wasPoked() after the step
        std::time_t freshFor; // hasTimedOut() stays false this many seconds after the step
    };
    // In the set-back case the client was last seen 30 s ahead of the new clock, so it reaches the
    // boundary after 30 + 15 = 45 s and times out in the 46th second.
    Case const cases[] = {
        {"poke sets the flag and restarts the time",
         [](ConnectedClient& client) {
             // Without the poke the client would already have timed out here, so a pass proves
             // poke restarts the time.
             Clock::shift(16);
             client.poke();
         },
         true, 15},
        {"resetTimer clears the poke and restarts the time",
         [](ConnectedClient& client) {
             // The poke comes before resetTimer so the case shows resetTimer clearing the flag as
             // well as restarting the time.
             client.poke();
             Clock::shift(10);
             client.resetTimer();
         },
         false, 15},
        {"clock set back delays the time-out",
         [](ConnectedClient&) { Clock::shift(-30); },
         false, 45}, // last seen 30 s ahead of the clock set back
    };
    for (Case const& c : cases) {
        ConnectedClient client = makeClient();
        c.step(client);
        EXPECT_EQ(client.wasPoked(), c.poked) << c.name;
        EXPECT_FALSE(client.hasTimedOut()) << c.name;
        Clock::shift(c.freshFor);
        EXPECT_FALSE(client.hasTimedOut()) << c.name;
        Clock::shift(1);
        EXPECT_TRUE(client.hasTimedOut()) << c.name;
    }
}

TEST_F(ConnectedClientTest, OrdersByNodeId)
{
    // Only node ids are compared, and equal ids are not less than each other.
    EXPECT_TRUE(makeClient(3) < makeClient(200));
    EXPECT_FALSE(makeClient(200) < makeClient(3));
    EXPECT_FALSE(makeClient(7) < makeClient(7));
}

} // namespace
