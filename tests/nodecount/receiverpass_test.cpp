// What a pass of Receiver::run() costs, counted from outside the library: heap
// allocations and wall-clock reads (tests/support/callcounter). A binary of its own,
// because the counter replaces operator new for every test linked with it.

#include "node/receiver.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/tarvexfunctions.h"
#include "log/clock.h"
#include "tests/support/callcounter.h"
#include "tests/support/movableclock.h"
#include "tests/support/recordingconnector.h"

namespace Zelk {
namespace {

using Zelk::Test::allocationsOnThisThread;
using Zelk::Test::clockReadsOnThisThread;
using Zelk::Test::RecordingConnector;

constexpr unsigned char REVISION = 3;
constexpr unsigned char OWN_ID = 7;
constexpr unsigned char PEER_ID = 9;

// What one pass cost.
struct Counts
{
    std::uint64_t allocations;
    std::uint64_t clockReads;
};

class ReceiverPassTest : public ::testing::Test
{
protected:
    ReceiverPassTest()
        : m_connector(new RecordingConnector)
        , m_receiver(std::make_unique<Receiver>(REVISION, m_connector, OWN_ID))
    {
        std::time(nullptr); // resolves the C library's time() before anything is counted
    }

    // One run(true) that is no housekeeping call, counted on its own.
    Counts countedPass()
    {
        if ((Receiver::runCount() + 1) % Receiver::HOUSEKEEPING_PERIOD == 0)
            m_spare.run(false);
        return counted();
    }

    // One run(true) that is a housekeeping call, counted on its own.
    Counts countedHouseKeepingPass()
    {
        while ((Receiver::runCount() + 1) % Receiver::HOUSEKEEPING_PERIOD != 0)
            m_spare.run(false);
        return counted();
    }

    Counts counted()
    {
        std::uint64_t const allocations = allocationsOnThisThread();
        std::uint64_t const clockReads = clockReadsOnThisThread();
        m_receiver->run(true);
        return Counts{allocationsOnThisThread() - allocations, clockReadsOnThisThread() - clockReads};
    }

    RecordingConnector* m_connector; // owned by the receiver
    std::unique_ptr<Receiver> m_receiver;
    Receiver m_spare{REVISION, new RecordingConnector, OWN_ID};
};

TEST_F(ReceiverPassTest, DeliveringEveryValueTypeAllocatesNothing)
{
    Zelk::Test::MovableClock clock; // no request falls due
    Receiver& r = *m_receiver;
    can_Id_t const ids[] = {can_Id_t(401, BIT11), can_Id_t(402, BIT11), can_Id_t(403, BIT11),
                            can_Id_t(404, BIT11), can_Id_t(405, BIT11), can_Id_t(406, BIT11),
                            can_Id_t(407, BIT29)};
    int i = 0;
    float f = 0;
    double d = 0;
    bool b = false;
    char4 c{};
    std::string s;
    std::vector<float> v;
    std::array<int, 7> calls{};
    r.requestData(ids[0], boost::function<void (int)>([&](int) { ++calls[0]; }), &i);
    r.requestData(ids[1], boost::function<void (float)>([&](float) { ++calls[1]; }), &f);
    r.requestData(ids[2], boost::function<void (double)>([&](double) { ++calls[2]; }), &d);
    r.requestData(ids[3], boost::function<void (bool)>([&](bool) { ++calls[3]; }), &b);
    r.requestData(ids[4], boost::function<void (char4)>([&](char4) { ++calls[4]; }), &c);
    r.requestData(ids[5], boost::function<void (std::string const&)>([&](std::string const&) { ++calls[5]; }), &s);
    r.requestData(ids[6],
                  boost::function<void (std::vector<float> const&)>([&](std::vector<float> const&) { ++calls[6]; }),
                  &v);

    auto feed = [&](int round) {
        auto const code = static_cast<unsigned char>(round);
        m_connector->deliver(writeToCan(ids[0], round, code, PEER_ID));
        m_connector->deliver(writeToCan(ids[1], 0.5f * round, code, PEER_ID));
        m_connector->deliver(writeToCan(ids[2], 0.25 * round, code, PEER_ID));
        m_connector->deliver(writeToCan(ids[3], round % 2 == 1, code, PEER_ID));
        m_connector->deliver(writeToCan(ids[4], char4{{'r', 'n', 'd', static_cast<char>('0' + round)}}, code, PEER_ID));
        m_connector->deliver(writeToCan(ids[5], std::string("val") + std::to_string(round), code, PEER_ID));
        std::vector<can_t> elements;
        for (unsigned char index = 0; index < 3; ++index)
            elements.push_back(writeToCan(ids[6], 1.5f * round + index, index,
                                          static_cast<unsigned char>(3 * (round - 1) + index + 1), PEER_ID));
        for (can_t const& element : elements)
            m_connector->deliver(element);
    };
    // The first passes send the data requests and give every list its room.
    feed(1);
    r.run(true);
    r.run(true);

    for (int round = 2; round <= 5; ++round) {
        feed(round);
        calls.fill(0);
        Counts const counts = countedPass();
        EXPECT_EQ(counts.allocations, 0u) << "round " << round;
        EXPECT_EQ(calls, (std::array<int, 7>{1, 1, 1, 1, 1, 1, 1})) << "round " << round;
    }
    EXPECT_EQ(i, 5);
    EXPECT_EQ(s, "val5");
    EXPECT_EQ(v, (std::vector<float>{7.5f, 8.5f, 9.5f}));
}

TEST_F(ReceiverPassTest, APassReadsTheClockOnceWhateverItsReferences)
{
    Clock::reset(); // the wall clock itself, so that every reading goes through time()
    Receiver& r = *m_receiver;
    constexpr unsigned int REFERENCES = 50;
    std::vector<int> values(REFERENCES);
    for (unsigned int k = 0; k < REFERENCES; ++k)
        r.requestData(can_Id_t(500 + k, BIT11), &values[k]);
    r.run(false); // the second data requests

    EXPECT_EQ(countedPass().clockReads, 1u) << "idle";
    for (unsigned int k = 0; k < REFERENCES; ++k)
        m_connector->deliver(writeToCan(can_Id_t(500 + k, BIT11), static_cast<int>(k) + 1, 1, PEER_ID));
    EXPECT_EQ(countedPass().clockReads, 1u) << "delivering";
    EXPECT_EQ(values.back(), static_cast<int>(REFERENCES));
    EXPECT_EQ(countedHouseKeepingPass().clockReads, 1u) << "housekeeping";
}

} // namespace
} // namespace Zelk
