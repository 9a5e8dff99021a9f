// Receiver over a connector that records every datagram: the frames it sends,
// their order, and what reaches subscribers inside run().

#include "node/receiver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "codec/tarvexfunctions.h"
#include "log/clock.h"
#include "log/defaultlogger.h"
#include "log/log.h"
#include "node/datareference.h"
#include "node/receiverimpl.h"
#include "tests/support/movableclock.h"
#include "tests/support/recordingconnector.h"
#include "tests/support/recordingwriter.h"
#include "tests/support/watchdog.h"

namespace Zelk {
namespace {

using Test::Bytes;
using Test::bytesOf;
using Test::RecordingConnector;
using Test::RecordingWriter;
using Test::toHex;
using Test::Watchdog;

constexpr unsigned char REVISION = 3;
constexpr unsigned char OWN_ID = 7;
constexpr unsigned char PEER_ID = 9;

can_Id_t const ID301(301, BIT11);
can_Id_t const ID311(311, BIT11);
can_Id_t const ID1036(1036, BIT11);
can_Id_t const ID301_29(301, BIT29);
can_Id_t const RESPONSE_ID(129, BIT11);

// A Receiver over a recording connector; the connector is owned by the Receiver.
struct Node
{
    explicit Node(unsigned char id = OWN_ID)
        : connector(new RecordingConnector)
        , receiver(std::make_unique<Receiver>(REVISION, connector, id))
    {
    }

    // Frames sent so far, as hex text, oldest first.
    std::vector<std::string> sent() const { return connector->hexDatagrams(); }

    RecordingConnector* connector;
    std::unique_ptr<Receiver> receiver;
};

std::string dataRequest(can_Id_t id, unsigned char own)
{
    unsigned int const word = id.id() | (id.idWidth() == BIT29 ? 0x80000000u : 0u);
    return toHex(writeDRSNodeServiceRequest(0, word, own, can_Id_t(128, BIT11)));
}

class ReceiverTest : public ::testing::Test
{
protected:
    void SetUp() override { Singleton::setLogger(&m_log); }

    void TearDown() override
    {
        m_log.writeEntries();
        Singleton::setLogger(nullptr);
    }

    // One run() on `receiver` that is not a housekeeping call: when the next call
    // of the process would be the 20th, a spare Receiver takes it.
    void step(Receiver& receiver, bool flush = false)
    {
        if ((Receiver::runCount() + 1) % Receiver::HOUSEKEEPING_PERIOD == 0)
            m_spare.receiver->run(false);
        receiver.run(flush);
    }

    // Makes the next run() call of the process a multiple of 20 plus one.
    void alignRunCounter()
    {
        while (Receiver::runCount() % Receiver::HOUSEKEEPING_PERIOD != 0)
            m_spare.receiver->run(false);
    }

    Zelk::Test::MovableClock m_clock; // frozen: only the test's shifts move it
    Zelk::Test::RecordingWriter m_log;
    Node m_spare;
};

// ---- Construction ------------------------------------------------------------------

TEST_F(ReceiverTest, ConstructedWithIdSendsTwoIdenticalIdentificationRequests)
{
    Node node(OWN_ID);
    std::string const ids = "00 00 00 80 00 00 00 07 00 00 00 00 08 00 00 00";
    EXPECT_EQ(node.sent(), (std::vector<std::string>{ids, ids}));
    EXPECT_EQ(node.connector->listener(), &node.receiver->impl()->busConnector());
}

TEST_F(ReceiverTest, ConstructedWithoutIdSendsNothing)
{
    Node node(NO_NODE_ID);
    EXPECT_TRUE(node.sent().empty());
}

TEST_F(ReceiverTest, NullConnectorIsRefused)
{
    EXPECT_THROW(Receiver(REVISION, nullptr, OWN_ID), std::invalid_argument);
}

// A connector whose first frame arrives the moment it gets its listener, before
// the Receiver's constructor has finished.
class EagerConnector : public RecordingConnector
{
public:
    void setListener(BusConnector<can_t>* listener) override
    {
        RecordingConnector::setListener(listener);
        deliver(writeToCan(ID301, 5, 1, PEER_ID));
        deliver(writeNCSResponse(0, 42, RESPONSE_ID));
    }
};

TEST_F(ReceiverTest, FrameArrivingDuringConstructionIsIgnored)
{
    Receiver receiver(REVISION, new EagerConnector, OWN_ID);
    int value = -1;
    receiver.requestData(ID301, &value);
    step(receiver);
    EXPECT_EQ(value, 0);
}

// ---- Subscriptions -------------------------------------------------------------------

TEST_F(ReceiverTest, SubscriptionZeroesTargetAndCallsCallbackOnceWithZero)
{
    Node node;
    Receiver& r = *node.receiver;
    // Each value type, with the callback form that requestData takes for it.
    {
        int target = 7, calls = 0, seen = 7;
        r.requestData(can_Id_t(401, BIT11), boost::function<void (int)>([&](int v) { ++calls; seen = v; }), &target);
        EXPECT_EQ(std::make_tuple(target, calls, seen), std::make_tuple(0, 1, 0));
    }
    {
        float target = 7, seen = 7;
        int calls = 0;
        r.requestData(can_Id_t(402, BIT11), boost::function<void (float)>([&](float v) { ++calls; seen = v; }),
                      &target);
        EXPECT_EQ(std::make_tuple(target, calls, seen), std::make_tuple(0.0f, 1, 0.0f));
    }
    {
        double target = 7, seen = 7;
        int calls = 0;
        r.requestData(can_Id_t(403, BIT11), boost::function<void (double)>([&](double v) { ++calls; seen = v; }),
                      &target);
        EXPECT_EQ(std::make_tuple(target, calls, seen), std::make_tuple(0.0, 1, 0.0));
    }
    {
        bool target = true, seen = true;
        int calls = 0;
        r.requestData(can_Id_t(404, BIT11), boost::function<void (bool)>([&](bool v) { ++calls; seen = v; }),
                      &target);
        EXPECT_EQ(std::make_tuple(target, calls, seen), std::make_tuple(false, 1, false));
    }
    {
        char4 target{{'a', 'b', 'c', 'd'}}, seen = target;
        int calls = 0;
        r.requestData(can_Id_t(405, BIT11), boost::function<void (char4)>([&](char4 v) { ++calls; seen = v; }),
                      &target);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(target == char4{} && seen == char4{});
    }
    {
        std::string target = "x", seen = "x";
        int calls = 0;
        r.requestData(can_Id_t(406, BIT11),
                      boost::function<void (std::string const&)>([&](std::string const& v) { ++calls; seen = v; }),
                      &target);
        EXPECT_EQ(std::make_tuple(target, calls, seen), std::make_tuple(std::string(), 1, std::string()));
    }
    {
        std::vector<float> target{1.0f}, seen{1.0f};
        int calls = 0;
        r.requestData(can_Id_t(407, BIT11), boost::function<void (std::vector<float> const&)>(
                                                [&](std::vector<float> const& v) { ++calls; seen = v; }),
                      &target);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(target.empty() && seen.empty());
    }
    // The target-only and callback-only forms.
    int target = 7;
    r.requestData(can_Id_t(408, BIT11), &target);
    EXPECT_EQ(target, 0);
    int calls = 0;
    r.requestData(can_Id_t(409, BIT11), boost::function<void (int)>([&](int) { ++calls; }));
    EXPECT_EQ(calls, 1);
}

TEST_F(ReceiverTest, SubscriptionRequestsAtOnceAndAgainAtNextRun)
{
    Node node;
    node.connector->clear();
    int value = 0;
    node.receiver->requestData(ID301, &value);
    std::string const request = "00 00 00 80 00 04 64 07 00 00 01 2D 08 00 00 00";
    EXPECT_EQ(node.sent(), std::vector<std::string>{request});

    step(*node.receiver);
    EXPECT_EQ(node.sent(), (std::vector<std::string>{request, request}));

    // From now on the reference's own timing: again after more than 20 s of silence.
    step(*node.receiver);
    Clock::shift(19);
    step(*node.receiver);
    EXPECT_EQ(node.connector->count(), 2u);
    Clock::shift(3);
    step(*node.receiver);
    EXPECT_EQ(node.sent(), (std::vector<std::string>{request, request, request}));
}

TEST_F(ReceiverTest, DataRequestFor29BitIdentifierCarriesWidthFlag)
{
    Node node;
    node.connector->clear();
    node.receiver->requestData(ID301_29, boost::function<void (int)>());
    EXPECT_EQ(node.sent(), std::vector<std::string>{"00 00 00 80 00 04 64 07 80 00 01 2D 08 00 00 00"});
}

TEST_F(ReceiverTest, SecondSubscriptionToSameIdentifierKeepsTheFirst)
{
    Node node;
    node.connector->clear();
    std::vector<int> first, second;
    node.receiver->requestData(ID301, boost::function<void (int)>([&](int v) { first.push_back(v); }));
    node.receiver->requestData(ID301, boost::function<void (int)>([&](int v) { second.push_back(v); }));
    EXPECT_EQ(node.sent(), (std::vector<std::string>{dataRequest(ID301, OWN_ID), dataRequest(ID301, OWN_ID)}));

    node.connector->deliver(writeToCan(ID301, 5, 1, PEER_ID));
    step(*node.receiver);
    EXPECT_EQ(first, (std::vector<int>{0, 5}));
    EXPECT_EQ(second, std::vector<int>{0});
}

TEST_F(ReceiverTest, SubscriptionWhoseFirstCallbackThrowsRegistersNothing)
{
    Node node;
    node.connector->clear();
    EXPECT_THROW(node.receiver->requestData(
                     ID301, boost::function<void (int)>([](int) { throw std::runtime_error("refused"); })),
                 std::runtime_error);
    EXPECT_EQ(node.receiver->get(ID301), nullptr);
    EXPECT_EQ(node.connector->count(), 0u);
}

TEST_F(ReceiverTest, SubscriptionWithoutTargetOrCallbackStillRequestsAndChecksCodes)
{
    Node node;
    node.connector->clear();
    node.receiver->requestData(ID301, boost::function<void (int)>());
    EXPECT_EQ(node.connector->count(), 1u);
    ASSERT_NE(node.receiver->get(ID301), nullptr);

    node.connector->deliver(writeToCan(ID301, 5, 1, PEER_ID));
    node.connector->deliver(writeToCan(ID301, 6, 4, PEER_ID));
    step(*node.receiver);
    EXPECT_GE(m_log.count("Lost 2 packets on ID (301, 11bit)"), 1);
}

// A datagram against its frames one by one: the same values delivered, answers sent and
// log lines written, in the same order, with service frames and bad frames among the data.
TEST_F(ReceiverTest, DatagramActsAsItsFramesOneByOne)
{
    constexpr unsigned char OTHER_PEER_ID = 12;
    can_Id_t const REQUEST_ID(128, BIT11);
    auto const request = [&](unsigned char service, unsigned char sender) {
        return writeNodeServiceRequest(0, service, AS_NODATA, canAS_Data_t::fromUnsignedInt(0), sender, REQUEST_ID);
    };
    struct Trace {
        std::vector<std::string> deliveries;
        std::vector<std::string> sent;
        std::vector<std::string> logs;
    };
    auto const play = [&](std::vector<can_t> const& frames, bool asList) {
        Trace trace;
        Node node;
        auto const recorder = [&trace](std::string const& name) {
            return boost::function<void (int)>([&trace, name](int value) {
                trace.deliveries.push_back(name + " " + std::to_string(value));
            });
        };
        node.receiver->requestData(ID301, recorder("301"));
        node.receiver->requestData(ID301_29, recorder("301/29"));
        node.receiver->requestData(ID1036, boost::function<void (std::string const&)>([&trace](std::string const& value) {
            trace.deliveries.push_back("1036 " + value);
        }));
        step(*node.receiver);
        node.connector->clear();
        m_log.drain();
        trace.deliveries.clear();

        if (asList) {
            node.connector->deliver(frames);
        } else {
            for (can_t const& frame : frames)
                node.connector->deliver(frame);
        }
        step(*node.receiver);
        m_log.writeEntries();
        trace.sent = node.sent();
        trace.logs = m_log.messages();
        return trace;
    };

    struct Case {
        char const* name;
        std::vector<can_t> frames;
        std::vector<std::string> lost; // the "Lost ..." lines, in order, where pinned
    };
    std::vector<Case> const cases = {
        {"data of two nodes, a gap, a wrong type, own data and an unregistered identifier",
         {writeToCan(ID301, 5, 1, PEER_ID), writeToCan(ID301_29, 6, 1, OTHER_PEER_ID),
          writeToCan(ID301, 7, 3, PEER_ID), writeToCan(ID1036, 8, 1, PEER_ID),
          writeToCan(ID301, 99, 4, OWN_ID), writeToCan(ID1036, "ab", 2, PEER_ID),
          writeToCan(ID311, 1, 1, PEER_ID), writeToCan(ID301_29, 2.5f, 2, OTHER_PEER_ID)},
         {}},
        {"service requests and responses among the data",
         {writeToCan(ID301, 5, 1, PEER_ID), request(IDS, PEER_ID), writeToCan(ID301, 6, 2, PEER_ID),
          writeToCan(ID1036, 3, 1, OTHER_PEER_ID), request(STS, OTHER_PEER_ID),
          writeToCan(ID301_29, 1, 1, OTHER_PEER_ID), request(MIS, OTHER_PEER_ID),
          writeNodeServiceResponse(PEER_ID, IDS, AS_UCHAR4, canAS_Data_t{{1, REVISION, 100, 0}}, 0, RESPONSE_ID),
          writeToCan(ID301, 8, 5, PEER_ID), request(DRS, PEER_ID), writeToCan(ID301, 9, 6, PEER_ID),
          writeToCan(can_Id_t(300, BIT11), 1, 1, PEER_ID), writeToCan(ID1036, "end", 1, OTHER_PEER_ID)},
         {}},
        {"several gaps on several identifiers, a repeated code and a wrong type among them",
         {writeToCan(ID301, 1, 1, PEER_ID), writeToCan(ID301, 2, 3, PEER_ID), writeToCan(ID301_29, 1, 1, OTHER_PEER_ID),
          writeToCan(ID301_29, 2, 5, OTHER_PEER_ID), writeToCan(ID1036, "a", 1, PEER_ID),
          writeToCan(ID301, 3, 3, PEER_ID), writeToCan(ID1036, 4, 4, PEER_ID), writeToCan(ID301, 5, 7, PEER_ID),
          writeToCan(ID301_29, 6, 6, OTHER_PEER_ID), writeToCan(ID1036, "b", 9, PEER_ID)},
         {"Lost 1 packets on ID (301, 11bit)", "Lost 3 packets on ID (301, 29bit)", "Lost 255 packets on ID (301, 11bit)",
          "Lost 3 packets on ID (301, 11bit)", "Lost 7 packets on ID (1036, 11bit)"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Trace const list = play(c.frames, true);
        Trace const oneByOne = play(c.frames, false);
        EXPECT_FALSE(list.logs.empty());
        EXPECT_EQ(list.deliveries, oneByOne.deliveries);
        EXPECT_EQ(list.sent, oneByOne.sent);
        EXPECT_EQ(list.logs, oneByOne.logs);
        if (!c.lost.empty()) {
            std::vector<std::string> lost;
            std::copy_if(list.logs.begin(), list.logs.end(), std::back_inserter(lost),
                         [](std::string const& line) { return line.rfind("Lost ", 0) == 0; });
            EXPECT_EQ(lost, c.lost);
        }
    }
}

// Counts its instances, to see when the registry lets go of a reference.
TEST_F(ReceiverTest, GivenReferenceIsOwnedAndADuplicateIsDestroyed)
{
    Node node;
    node.connector->clear();
    auto token = std::make_shared<int>(0);
    auto callback = [token](int const&) {};
    node.receiver->requestData(ID301, new DataReference<int>(false, DataReference<int>::Callback(callback)));
    node.receiver->requestData(ID301, new DataReference<int>(false, DataReference<int>::Callback(callback)));
    EXPECT_EQ(token.use_count(), 3); // ours, the lambda's copy above, the registered one
    EXPECT_EQ(node.connector->count(), 2u);
    EXPECT_THROW(node.receiver->requestData(ID311, static_cast<TypelessDataReference*>(nullptr)),
                 std::invalid_argument);

    node.receiver.reset();
    EXPECT_EQ(token.use_count(), 2);
}

// An int reference a program writes itself, with only the operations every reference
// has: the receiver times its requests with needRequest()/requested() and delivers it
// through takePendingValue(). Judging a request moves the clock on by `moveClock`.
class ProgramReference : public TypelessDataReference
{
public:
    explicit ProgramReference(std::vector<int>& delivered) : m_delivered(delivered) {}

    void update() override {}
    void readFromCan(TarvexMetadata const& key, can_t const& frame) override
    {
        key.checkMessageCode(frame.msg.aero.messageCode);
        m_value = getIntFromCan(frame);
        m_changed = true;
    }
    std::vector<can_t> write(TarvexMetadata const&) override { return {}; }
    bool needRequest() const override
    {
        Clock::shift(moveClock);
        return !m_requested;
    }
    void requested() override { m_requested = true; }
    bool hasChanged() const override { return m_changed; }
    bool isSelfPublished() const override { return false; }
    std::unique_ptr<PendingValue> takePendingValue() override
    {
        if (!m_changed)
            return nullptr;
        m_changed = false;
        return std::make_unique<Copy>(*this, m_value);
    }
    void markChanged() override { m_changed = true; }

    bool fail = false;
    std::time_t moveClock = 0;

private:
    class Copy : public PendingValue
    {
    public:
        Copy(ProgramReference& owner, int value) : m_owner(owner), m_value(value) {}
        void deliver() override
        {
            m_owner.m_delivered.push_back(m_value);
            if (m_owner.fail)
                throw std::runtime_error("delivery failed");
        }
        void restore() override { m_owner.markChanged(); }

    private:
        ProgramReference& m_owner;
        int m_value;
    };

    std::vector<int>& m_delivered;
    int m_value = 0;
    bool m_changed = false;
    bool m_requested = false;
};

TEST_F(ReceiverTest, ProgramsOwnReferenceIsRequestedAndDeliveredThroughItsOwnOperations)
{
    Node node;
    Receiver& r = *node.receiver;
    std::vector<int> delivered, beside;
    auto* own = new ProgramReference(delivered);
    r.requestData(ID1036, own);
    r.requestData(ID311, boost::function<void (int)>([&](int v) { beside.push_back(v); }));
    node.connector->clear();
    step(r);
    EXPECT_EQ(node.sent(), (std::vector<std::string>{dataRequest(ID1036, OWN_ID), dataRequest(ID311, OWN_ID)}));

    node.connector->deliver(writeToCan(ID1036, 5, 1, PEER_ID));
    node.connector->deliver(writeToCan(ID311, 6, 1, PEER_ID));
    own->fail = true;
    EXPECT_THROW(step(r), std::runtime_error);
    EXPECT_EQ(beside, std::vector<int>{0}) << "after the failed one in registry order";
    own->fail = false;
    step(r);
    step(r);
    EXPECT_EQ(delivered, (std::vector<int>{5, 5}));
    EXPECT_EQ(beside, (std::vector<int>{0, 6}));
    EXPECT_EQ(node.connector->count(), 2u) << "requested once";
}

// The walk judges every reference at one clock reading, taken when the pass starts: a
// clock that moves while the walk goes on makes no request due in the same pass.
TEST_F(ReceiverTest, EveryReferenceOfAPassIsJudgedAtThePassesClockReading)
{
    struct Case
    {
        std::time_t sinceRequest; // at the start of the pass
        std::time_t movedDuringWalk;
        bool requested;
    };
    Case const cases[] = {{20, 0, false}, {21, 0, true}, {20, 5, false}, {0, 3600, false}, {21, 3600, true}};
    for (Case const& c : cases) {
        Node node;
        Receiver& r = *node.receiver;
        std::vector<int> delivered;
        auto* mover = new ProgramReference(delivered);
        r.requestData(ID1036, mover); // visited first
        int value = 0;
        r.requestData(ID301, &value);
        step(r); // the second request of each
        node.connector->clear();

        Clock::shift(c.sinceRequest);
        mover->moveClock = c.movedDuringWalk;
        step(r);
        std::vector<std::string> const expected =
            c.requested ? std::vector<std::string>{dataRequest(ID301, OWN_ID)} : std::vector<std::string>{};
        EXPECT_EQ(node.sent(), expected) << c.sinceRequest << " s since the request, clock moved "
                                         << c.movedDuringWalk << " s during the walk";
    }
}

TEST_F(ReceiverTest, OfferedIdentifierIsRequestedByTheNextRun)
{
    Node node;
    node.connector->clear();
    int value = 3;
    node.receiver->impl()->offerData_(301, &value);
    EXPECT_EQ(node.connector->count(), 0u);
    EXPECT_EQ(node.receiver->get(ID301), nullptr);
    TypelessDataReference* offered = node.receiver->get(ID301_29);
    ASSERT_NE(offered, nullptr);
    EXPECT_TRUE(offered->isSelfPublished());

    step(*node.receiver);
    EXPECT_EQ(node.sent(), std::vector<std::string>{dataRequest(ID301_29, OWN_ID)});
}

// ---- Deliveries ----------------------------------------------------------------------

TEST_F(ReceiverTest, ChangedValueIsDeliveredInsideRunOnly)
{
    Node node;
    int target = -1;
    std::vector<int> seen;
    node.receiver->requestData(ID301, boost::function<void (int)>([&](int v) { seen.push_back(v); }), &target);

    node.connector->deliver(writeToCan(ID301, 5, 1, PEER_ID));
    EXPECT_EQ(target, 0);
    step(*node.receiver);
    EXPECT_EQ(target, 5);

    node.connector->deliver(writeToCan(ID301, 5, 2, PEER_ID)); // no change
    step(*node.receiver);
    EXPECT_EQ(seen, (std::vector<int>{0, 5}));
}

TEST_F(ReceiverTest, RunVisitsRegistryInStoredWordOrder)
{
    Node node;
    node.connector->clear();
    std::vector<std::string> order;
    node.receiver->requestData(ID311, boost::function<void (int)>([&](int v) {
        if (v) order.push_back("311");
    }));
    node.receiver->requestData(ID1036, boost::function<void (int)>([&](int v) {
        if (v) order.push_back("1036");
    }));
    node.connector->clear();

    node.connector->deliver(writeToCan(ID311, 1, 1, PEER_ID));
    node.connector->deliver(writeToCan(ID1036, 1, 1, PEER_ID));
    step(*node.receiver);
    EXPECT_EQ(order, (std::vector<std::string>{"1036", "311"}));
    EXPECT_EQ(node.sent(), (std::vector<std::string>{dataRequest(ID1036, OWN_ID), dataRequest(ID311, OWN_ID)}));
}

TEST_F(ReceiverTest, FrameOfOtherWidthOrUnregisteredIdentifierIsDropped)
{
    Node node;
    int target = 0;
    node.receiver->requestData(ID301, &target);
    m_log.drain();
    node.connector->deliver(writeToCan(ID301_29, 5, 1, PEER_ID));
    node.connector->deliver(writeToCan(ID311, 6, 1, PEER_ID));
    step(*node.receiver, true);
    EXPECT_EQ(target, 0);
    EXPECT_EQ(node.receiver->get(ID311), nullptr);
    EXPECT_TRUE(m_log.messages().empty());
}

TEST_F(ReceiverTest, EveryIdentifierIsFoundByItsNumberAndWidthOnly)
{
    // Data identifiers at both ends of their range and in it, of both widths, beside
    // identifiers that carry no data; each registered one finds its own reference. The
    // identifiers just outside the range are registered while the first of the other
    // width is not: taken for data identifiers, they would stand where it stands.
    struct Registered {
        can_Id_t id;
        bool data; // a frame for it reaches the data side
    };
    std::vector<Registered> const registered = {
        {can_Id_t(301, BIT11), true},    {can_Id_t(1899, BIT11), true}, {can_Id_t(1899, BIT29), true},
        {can_Id_t(1036, BIT29), true},   {can_Id_t(300, BIT11), false}, {can_Id_t(1900, BIT11), false},
        {can_Id_t(1900, BIT29), false},  {can_Id_t(70000, BIT29), false},
    };
    std::vector<can_Id_t> const unregistered = {can_Id_t(301, BIT29), can_Id_t(302, BIT11),
                                                can_Id_t(1898, BIT29), can_Id_t(1036, BIT11),
                                                can_Id_t(300, BIT29), can_Id_t(70000, BIT11)};
    Node node;
    std::vector<int> targets(registered.size(), -1);
    std::vector<TypelessDataReference*> references;
    for (std::size_t i = 0; i < registered.size(); ++i) {
        references.push_back(new DataReference<int>(false, &targets[i]));
        node.receiver->requestData(registered[i].id, references.back());
    }
    for (std::size_t i = 0; i < registered.size(); ++i)
        EXPECT_EQ(node.receiver->get(registered[i].id), references[i]) << registered[i].id.toString();
    for (can_Id_t const& id : unregistered)
        EXPECT_EQ(node.receiver->get(id), nullptr) << id.toString();

    for (std::size_t i = 0; i < registered.size(); ++i)
        node.connector->deliver(writeToCan(registered[i].id, static_cast<int>(10 + i), 1, PEER_ID));
    for (can_Id_t const& id : unregistered)
        node.connector->deliver(writeToCan(id, 99, 1, PEER_ID));
    step(*node.receiver);
    for (std::size_t i = 0; i < registered.size(); ++i)
        EXPECT_EQ(targets[i], registered[i].data ? static_cast<int>(10 + i) : 0) << registered[i].id.toString();
}

TEST_F(ReceiverTest, ThrowingCallbackEndsRunAndItsValuesComeAgain)
{
    Node node;
    std::vector<int> first, second;
    bool raise = true;
    // 1036 is visited before 311.
    node.receiver->requestData(ID1036, boost::function<void (int)>([&](int v) {
        first.push_back(v);
        if (v != 0 && raise)
            throw std::runtime_error("callback failed");
    }));
    node.receiver->requestData(ID311, boost::function<void (int)>([&](int v) { second.push_back(v); }));
    node.connector->deliver(writeToCan(ID1036, 5, 1, PEER_ID));
    node.connector->deliver(writeToCan(ID311, 6, 1, PEER_ID));

    Log() << Log::Info << "queued before the failing run" << Log::endl;
    EXPECT_THROW(step(*node.receiver, true), std::runtime_error);
    EXPECT_EQ(first, (std::vector<int>{0, 5}));
    EXPECT_EQ(second, std::vector<int>{0});
    EXPECT_TRUE(m_log.messages().empty()); // the failing run wrote no log

    raise = false;
    step(*node.receiver);
    EXPECT_EQ(first, (std::vector<int>{0, 5, 5}));
    EXPECT_EQ(second, (std::vector<int>{0, 6}));

    step(*node.receiver);
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(second.size(), 2u);
}

TEST_F(ReceiverTest, ThrowingCallbackGetsTheNewerValueNextTime)
{
    Node node;
    std::vector<int> seen;
    bool raise = true;
    node.receiver->requestData(ID301, boost::function<void (int)>([&](int v) {
        seen.push_back(v);
        if (v != 0 && raise)
            throw std::runtime_error("callback failed");
    }));
    node.connector->deliver(writeToCan(ID301, 5, 1, PEER_ID));
    EXPECT_THROW(step(*node.receiver), std::runtime_error);
    node.connector->deliver(writeToCan(ID301, 8, 2, PEER_ID));
    raise = false;
    step(*node.receiver);
    EXPECT_EQ(seen, (std::vector<int>{0, 5, 8}));
}

// Registry order of the three identifiers below: 1036, 301, 311.
TEST_F(ReceiverTest, ThrowingCallbackInMidPassRedeliversTheStringsAndVectorsItDidNotReach)
{
    Node node;
    Receiver& r = *node.receiver;
    std::string before, after;
    std::vector<float> raised;
    std::vector<std::string> seenBefore, seenAfter;
    std::vector<std::vector<float>> seenRaised;
    bool raise = true;
    r.requestData(ID1036, boost::function<void (std::string const&)>([&](std::string const& v) {
        seenBefore.push_back(before + "|" + v);
    }), &before);
    r.requestData(ID301, boost::function<void (std::vector<float> const&)>([&](std::vector<float> const& v) {
        seenRaised.push_back(v);
        if (!v.empty() && raise)
            throw std::runtime_error("callback failed");
    }), &raised);
    r.requestData(ID311, boost::function<void (std::string const&)>([&](std::string const& v) {
        seenAfter.push_back(after + "|" + v);
    }), &after);

    node.connector->deliver(writeToCan(ID1036, std::string("abcde"), 1, PEER_ID));
    node.connector->deliver(writeToCan(ID301, 1.5f, 0, 1, PEER_ID));
    node.connector->deliver(writeToCan(ID301, 2.5f, 1, 2, PEER_ID));
    node.connector->deliver(writeToCan(ID311, std::string("fg"), 1, PEER_ID));
    EXPECT_THROW(step(r), std::runtime_error);
    EXPECT_EQ(seenBefore, (std::vector<std::string>{"|", "abcde|abcde"}));
    EXPECT_EQ(raised, (std::vector<float>{1.5f, 2.5f})) << "the target is written before the callback";
    EXPECT_EQ(seenAfter, std::vector<std::string>{"|"});

    // A newer value for the one not reached; the failed one stays as it was.
    node.connector->deliver(writeToCan(ID311, std::string("hijkl"), 2, PEER_ID));
    raise = false;
    step(r);
    EXPECT_EQ(seenBefore.size(), 2u) << "delivered already, not again";
    EXPECT_EQ(seenRaised,
              (std::vector<std::vector<float>>{{}, {1.5f, 2.5f}, {1.5f, 2.5f}}));
    EXPECT_EQ(seenAfter, (std::vector<std::string>{"|", "hijkl|hijkl"}));

    // Later passes deliver each new value once.
    node.connector->deliver(writeToCan(ID1036, std::string("m"), 2, PEER_ID));
    node.connector->deliver(writeToCan(ID301, 3.5f, 1, 3, PEER_ID));
    step(r);
    step(r);
    EXPECT_EQ(seenBefore.back(), "m|m");
    EXPECT_EQ(seenBefore.size(), 3u);
    EXPECT_EQ(seenRaised.back(), (std::vector<float>{1.5f, 3.5f}));
    EXPECT_EQ(seenRaised.size(), 4u);
    EXPECT_EQ(seenAfter.size(), 2u);
}

// A callback that runs its Receiver again: the inner pass delivers what arrived since the
// outer pass took its values; the outer pass then goes on with the values it took, and
// the value a callback was handed stays as it was while the inner pass runs.
TEST_F(ReceiverTest, RunFromInsideACallbackLeavesTheOuterPassItsValues)
{
    Node node;
    Receiver& r = *node.receiver;
    std::vector<std::string> seenOuter, seenLater, heldAfterInnerRun;
    int middle = 0;
    r.requestData(ID1036, boost::function<void (std::string const&)>([&](std::string const& v) {
        seenOuter.push_back(v);
        if (v != "outer")
            return;
        node.connector->deliver(writeToCan(ID1036, std::string("inner"), 2, PEER_ID));
        node.connector->deliver(writeToCan(ID311, std::string("newer"), 2, PEER_ID));
        step(r);
        heldAfterInnerRun.push_back(v);
    }));
    r.requestData(ID301, &middle);
    r.requestData(ID311, boost::function<void (std::string const&)>([&](std::string const& v) {
        seenLater.push_back(v);
    }));

    node.connector->deliver(writeToCan(ID1036, std::string("outer"), 1, PEER_ID));
    node.connector->deliver(writeToCan(ID301, 5, 1, PEER_ID));
    node.connector->deliver(writeToCan(ID311, std::string("first"), 1, PEER_ID));
    step(r);
    EXPECT_EQ(seenOuter, (std::vector<std::string>{"", "outer", "inner"}));
    EXPECT_EQ(heldAfterInnerRun, std::vector<std::string>{"outer"});
    EXPECT_EQ(middle, 5);
    EXPECT_EQ(seenLater, (std::vector<std::string>{"", "newer", "first"}));

    step(r);
    EXPECT_EQ(seenOuter.size(), 3u);
    EXPECT_EQ(seenLater.size(), 3u);
    node.connector->deliver(writeToCan(ID311, std::string("last"), 3, PEER_ID));
    step(r);
    EXPECT_EQ(seenLater.back(), "last");
}

// A callback that throws inside the inner pass ends the inner run() and, through the
// callback that called it, the outer one: both passes' values not delivered come again.
TEST_F(ReceiverTest, ThrowingCallbackInAnInnerRunLeavesBothPassesValuesPending)
{
    Node node;
    Receiver& r = *node.receiver;
    std::vector<int> seenFirst, seenThrowing;
    bool nest = true;
    bool raise = true;
    r.requestData(ID1036, boost::function<void (int)>([&](int v) {
        seenFirst.push_back(v);
        if (v == 1 && nest) {
            nest = false;
            node.connector->deliver(writeToCan(ID311, 7, 2, PEER_ID));
            step(r); // delivers 311's 7, which throws
        }
    }));
    r.requestData(ID311, boost::function<void (int)>([&](int v) {
        seenThrowing.push_back(v);
        if (v != 0 && raise)
            throw std::runtime_error("callback failed");
    }));
    node.connector->deliver(writeToCan(ID1036, 1, 1, PEER_ID));
    node.connector->deliver(writeToCan(ID311, 6, 1, PEER_ID));
    EXPECT_THROW(step(r), std::runtime_error);
    EXPECT_EQ(seenFirst, (std::vector<int>{0, 1}));
    EXPECT_EQ(seenThrowing, (std::vector<int>{0, 7}));

    raise = false;
    step(r);
    EXPECT_EQ(seenFirst, (std::vector<int>{0, 1, 1})) << "its callback raised, through the inner run";
    EXPECT_EQ(seenThrowing, (std::vector<int>{0, 7, 7})) << "the reference's value of now";
    step(r);
    EXPECT_EQ(seenFirst.size(), 3u);
    EXPECT_EQ(seenThrowing.size(), 3u);
}

// A thread ended inside a callback (pthread_exit unwinds its stack, as an interpreter ends
// its threads at exit) leaves the Receiver as a callback that throws does: the values of
// its pass come again on another thread, from the references' own delivery copies, once.
TEST_F(ReceiverTest, ThreadEndedInsideACallbackLeavesItsPassesValuesPending)
{
    Node node;
    Receiver& r = *node.receiver;
    std::vector<std::string> seen, seenLater;
    std::vector<void const*> copies; // where each value a callback got lives
    bool endThread = false;
    r.requestData(ID1036, boost::function<void (std::string const&)>([&](std::string const& v) {
        seen.push_back(v);
        copies.push_back(&v);
        if (endThread)
            pthread_exit(nullptr);
    }));
    r.requestData(ID311, boost::function<void (std::string const&)>([&](std::string const& v) {
        seenLater.push_back(v);
    }));
    node.connector->deliver(writeToCan(ID1036, std::string("a"), 1, PEER_ID));
    step(r);

    node.connector->deliver(writeToCan(ID1036, std::string("b"), 2, PEER_ID));
    node.connector->deliver(writeToCan(ID311, std::string("c"), 1, PEER_ID));
    endThread = true;
    std::thread([&] { step(r); }).join();
    EXPECT_EQ(seen, (std::vector<std::string>{"", "a", "b"}));
    EXPECT_EQ(seenLater, std::vector<std::string>{""});

    endThread = false;
    step(r);
    step(r);
    EXPECT_EQ(seen, (std::vector<std::string>{"", "a", "b", "b"}));
    EXPECT_EQ(seenLater, (std::vector<std::string>{"", "c"}));
    EXPECT_EQ(copies.back(), copies[1]) << "the ended pass gave the delivery copies back";
}

// A callback that destroys its Receiver ends the pass it runs in, and every pass around
// it: nothing more is delivered, and run() returns without touching what is gone.
TEST_F(ReceiverTest, CallbackThatDestroysItsReceiverEndsThePass)
{
    for (bool const fromInnerPass : {false, true}) {
        SCOPED_TRACE(fromInnerPass ? "destroyed in a pass inside another" : "destroyed in the pass");
        Node node;
        std::vector<int> seen;
        // Registry order: 1036 comes before 311.
        node.receiver->requestData(ID1036, boost::function<void (int)>([&](int v) {
            seen.push_back(v);
            if (v == 1 && fromInnerPass) {
                node.connector->deliver(writeToCan(ID1036, 2, 2, PEER_ID));
                step(*node.receiver);
            } else if (v != 0) {
                node.receiver.reset();
            }
        }));
        node.receiver->requestData(ID311, boost::function<void (int)>([&](int v) { seen.push_back(311 * 100 + v); }));
        node.connector->deliver(writeToCan(ID1036, 1, 1, PEER_ID));
        node.connector->deliver(writeToCan(ID311, 5, 1, PEER_ID));

        step(*node.receiver, true);
        EXPECT_EQ(node.receiver, nullptr);
        std::vector<int> expected{0, 31100, 1};
        if (fromInnerPass)
            expected.push_back(2);
        EXPECT_EQ(seen, expected) << "311's value is not delivered";
    }
}

// A connector that its Receiver owns and that records into one the test keeps: what was
// sent stays readable once the Receiver is gone.
class ForwardingConnector : public NetworkConnector<can_t>
{
public:
    explicit ForwardingConnector(RecordingConnector& record)
        : m_record(record)
    {
    }

    void setListener(BusConnector<can_t>* listener) override { m_record.setListener(listener); }
    void send(void const* data, unsigned long size) override { m_record.send(data, size); }

private:
    RecordingConnector& m_record;
};

// The first callback call of a subscription destroys the Receiver, in requestData made
// by the owner or by a callback inside run(), through each form of requestData for a
// value taken by copy (int) and one taken by reference (string), and through an offer:
// the call returns, registering and sending nothing, the refused callback is released,
// and a run() around it ends as when a delivery destroys the Receiver.
TEST_F(ReceiverTest, FirstCallbackThatDestroysItsReceiverEndsTheSubscription)
{
    using Destroy = std::function<void ()>;
    int intTarget = 7;
    std::string stringTarget = "x";
    struct Form
    {
        char const* name;
        std::function<void (Receiver&, Destroy const&)> subscribe;
    };
    Form const forms[] = {
        {"int callback",
         [](Receiver& r, Destroy const& destroy) {
             r.requestData(ID301, boost::function<void (int)>([destroy](int) { destroy(); }));
         }},
        {"int callback and target",
         [&](Receiver& r, Destroy const& destroy) {
             r.requestData(ID301, boost::function<void (int)>([destroy](int) { destroy(); }), &intTarget);
         }},
        {"string callback",
         [](Receiver& r, Destroy const& destroy) {
             r.requestData(ID301,
                           boost::function<void (std::string const&)>([destroy](std::string const&) { destroy(); }));
         }},
        {"string callback and target",
         [&](Receiver& r, Destroy const& destroy) {
             r.requestData(ID301,
                           boost::function<void (std::string const&)>([destroy](std::string const&) { destroy(); }),
                           &stringTarget);
         }},
        {"offered int callback",
         [](Receiver& r, Destroy const& destroy) {
             r.impl()->offerData_(ID301.id(), boost::function<void (int)>([destroy](int) { destroy(); }),
                                  boost::function<int ()>());
         }},
    };
    for (Form const& form : forms) {
        for (bool const insideRun : {false, true}) {
            SCOPED_TRACE(std::string(form.name) + (insideRun ? ", subscribed inside run()" : ", subscribed directly"));
            RecordingConnector record;
            auto receiver = std::make_unique<Receiver>(REVISION, new ForwardingConnector(record), OWN_ID);
            auto token = std::make_shared<int>(0); // held by the destroying callback
            std::size_t sentAtDestruction = 0;
            Destroy const destroy = [&, token] {
                sentAtDestruction = record.count();
                receiver.reset();
            };
            if (!insideRun) {
                form.subscribe(*receiver, destroy);
            } else {
                std::vector<int> seen;
                // Registry order: 1036 comes before 311.
                receiver->requestData(ID1036, boost::function<void (int)>([&](int v) {
                    if (v == 1)
                        form.subscribe(*receiver, destroy);
                    // Its own closure went with the Receiver: nothing more is touched.
                }));
                receiver->requestData(ID311, boost::function<void (int)>([&](int v) { seen.push_back(v); }));
                record.deliver(writeToCan(ID1036, 1, 1, PEER_ID));
                record.deliver(writeToCan(ID311, 5, 1, PEER_ID));
                step(*receiver, true);
                EXPECT_EQ(seen, std::vector<int>{0}) << "311's value is not delivered";
            }
            EXPECT_EQ(receiver, nullptr);
            EXPECT_GT(sentAtDestruction, 0u);
            EXPECT_EQ(record.count(), sentAtDestruction) << "nothing is sent after the destruction";
            EXPECT_EQ(token.use_count(), 2) << "the refused callback is released; `destroy` holds the other";
        }
    }
}

// A string callback may read its argument until it destroys its Receiver: in its first
// call (the argument is a temporary) and in a delivery of run() (the argument is the
// Receiver's own copy, gone with it).
TEST_F(ReceiverTest, StringCallbackReadsItsArgumentBeforeDestroyingItsReceiver)
{
    for (std::string const destroyOn : {"", "abc"}) {
        SCOPED_TRACE("destroyed on \"" + destroyOn + "\"");
        Node node;
        std::vector<std::string> seen;
        node.receiver->requestData(ID301, boost::function<void (std::string const&)>([&](std::string const& v) {
            seen.push_back(v);
            if (v == destroyOn)
                node.receiver.reset();
        }));
        if (node.receiver) {
            node.connector->deliver(writeToCan(ID301, std::string("abc"), 1, PEER_ID));
            step(*node.receiver);
        }
        EXPECT_EQ(node.receiver, nullptr);
        EXPECT_EQ(seen.back(), destroyOn);
        EXPECT_EQ(seen.size(), destroyOn.empty() ? 1u : 2u);
    }
}

TEST_F(ReceiverTest, CallbackSubscribingManyIdentifiersDuringAPassLetsThePassFinish)
{
    Node node;
    Receiver& r = *node.receiver;
    constexpr unsigned int ADDED = 40;
    std::vector<int> added(ADDED, -1);
    std::vector<int> seen;
    r.requestData(ID1036, boost::function<void (int)>([&](int v) {
        if (v == 0)
            return;
        for (unsigned int i = 0; i < ADDED; ++i)
            r.requestData(can_Id_t(600 + i, BIT11), &added[i]);
    }));
    r.requestData(ID301, boost::function<void (int)>([&](int v) { seen.push_back(301 * 100 + v); }));
    r.requestData(ID311, boost::function<void (int)>([&](int v) { seen.push_back(311 * 100 + v); }));
    node.connector->deliver(writeToCan(ID1036, 1, 1, PEER_ID));
    node.connector->deliver(writeToCan(ID301, 2, 1, PEER_ID));
    node.connector->deliver(writeToCan(ID311, 3, 1, PEER_ID));
    step(r);
    EXPECT_EQ(seen, (std::vector<int>{30100, 31100, 30102, 31103}));
    EXPECT_EQ(added, std::vector<int>(ADDED, 0));

    for (unsigned int i = 0; i < ADDED; ++i)
        node.connector->deliver(writeToCan(can_Id_t(600 + i, BIT11), static_cast<int>(i) + 1, 1, PEER_ID));
    node.connector->deliver(writeToCan(ID311, 4, 2, PEER_ID));
    step(r);
    for (unsigned int i = 0; i < ADDED; ++i)
        EXPECT_EQ(added[i], static_cast<int>(i) + 1) << "identifier " << 600 + i;
    EXPECT_EQ(seen.back(), 31104);
}

TEST_F(ReceiverTest, CallbackMaySubscribeAndSendOnTheSameReceiver)
{
    Node node;
    Receiver& r = *node.receiver;
    int later = -1;
    r.requestData(ID301, boost::function<void (int)>([&](int v) {
        if (v == 0)
            return;
        r.requestData(ID311, &later);
        r.sendData(ID301, v + 1);
        EXPECT_NE(r.get(ID311), nullptr);
    }));
    node.connector->clear();
    node.connector->deliver(writeToCan(ID301, 5, 1, PEER_ID));
    step(r);
    EXPECT_EQ(later, 0);
    // The second request for 301, then from inside its callback the new subscription's
    // request and the frame sent with the next message code.
    EXPECT_EQ(node.sent(), (std::vector<std::string>{dataRequest(ID301, OWN_ID), dataRequest(ID311, OWN_ID),
                                                     toHex(writeToCan(ID301, 6, 2, OWN_ID))}));
}

TEST_F(ReceiverTest, GetAndInspectFindOnlyRegisteredIdentifiers)
{
    Node node;
    int target = 0;
    node.receiver->requestData(ID301, &target);
    EXPECT_EQ(node.receiver->get(ID311), nullptr);
    EXPECT_NE(node.receiver->get(ID301), nullptr);

    node.connector->deliver(writeToCan(ID301, 5, 1, PEER_ID));
    bool changed = false;
    EXPECT_TRUE(node.receiver->inspect(ID301, [&](TypelessDataReference const& r) { changed = r.hasChanged(); }));
    EXPECT_TRUE(changed);
    EXPECT_FALSE(node.receiver->inspect(ID311, [](TypelessDataReference const&) { FAIL(); }));
}

// ---- Sends -------------------------------------------------------------------------

TEST_F(ReceiverTest, SendForUnregisteredIdentifierSendsNothing)
{
    Node node;
    node.connector->clear();
    node.receiver->sendData(ID301, 7);
    node.receiver->sendData(ID301);
    EXPECT_EQ(node.connector->count(), 0u);

    node.receiver->requestData(ID301_29, boost::function<void (int)>());
    node.connector->clear();
    node.receiver->sendData(ID301, 7); // registered with the other width
    EXPECT_EQ(node.connector->count(), 0u);

    node.receiver->requestData(ID301, boost::function<void (int)>());
    node.connector->clear();
    node.receiver->sendData(ID301, 7);
    EXPECT_EQ(node.sent(), std::vector<std::string>{"00 00 01 2D 07 03 00 01 00 00 00 07 08 00 00 00"});
}

TEST_F(ReceiverTest, EachValueTypeGoesOutAsOneFrame)
{
    Node node;
    Receiver& r = *node.receiver;
    can_Id_t const ids[] = {can_Id_t(401, BIT11), can_Id_t(402, BIT11), can_Id_t(403, BIT11),
                            can_Id_t(404, BIT11), can_Id_t(405, BIT11), can_Id_t(406, BIT11),
                            can_Id_t(407, BIT11)};
    int i = 0;
    float f = 0;
    double d = 0;
    bool b = false;
    char4 c{};
    std::string s;
    r.requestData(ids[0], &i);
    r.requestData(ids[1], &f);
    r.requestData(ids[2], &d);
    r.requestData(ids[3], &b);
    r.requestData(ids[4], &c);
    r.requestData(ids[5], &s);
    r.requestData(ids[6], boost::function<void (int)>());
    node.connector->clear();

    r.sendData(ids[0], -2);
    r.sendData(ids[1], 1.0f);
    r.sendData(ids[2], 0.1); // double, narrowed to the nearest single
    r.sendData(ids[3], true);
    r.sendData(ids[4], char4{{'a', 'b', 'c', 'd'}});
    r.sendData(ids[5], std::string("abcde"));
    r.sendData(ids[6], "abc"); // a literal is a string, not a bool
    EXPECT_EQ(node.sent(), (std::vector<std::string>{
                               "00 00 01 91 07 03 00 01 FF FF FF FE 08 00 00 00",
                               "00 00 01 92 07 02 00 01 3F 80 00 00 08 00 00 00",
                               "00 00 01 93 07 02 00 01 3D CC CC CD 08 00 00 00",
                               "00 00 01 94 07 0A 00 01 01 00 00 00 05 00 00 00",
                               "00 00 01 95 07 0F 00 01 61 62 63 64 08 00 00 00",
                               "00 00 01 96 07 64 65 01 61 62 63 64 09 00 00 00",
                               "00 00 01 97 07 64 00 01 61 62 63 00 07 00 00 00",
                           }));

    // A send of a target variable holding the same value gives the same frame.
    i = -2;
    f = 1.0f;
    d = 0.1;
    b = true;
    c = char4{{'a', 'b', 'c', 'd'}};
    s = "abcde";
    node.connector->clear();
    for (std::size_t k = 0; k < 6; ++k)
        r.sendData(ids[k]);
    EXPECT_EQ(node.sent(), (std::vector<std::string>{
                               "00 00 01 91 07 03 00 02 FF FF FF FE 08 00 00 00",
                               "00 00 01 92 07 02 00 02 3F 80 00 00 08 00 00 00",
                               "00 00 01 93 07 02 00 02 3D CC CC CD 08 00 00 00",
                               "00 00 01 94 07 0A 00 02 01 00 00 00 05 00 00 00",
                               "00 00 01 95 07 0F 00 02 61 62 63 64 08 00 00 00",
                               "00 00 01 96 07 64 65 02 61 62 63 64 09 00 00 00",
                           }));
}

TEST_F(ReceiverTest, MessageCodesRunFromOneTo255ThenZero)
{
    Node node;
    node.receiver->requestData(ID301, boost::function<void (int)>());
    node.connector->clear();
    for (int i = 0; i < 257; ++i)
        node.receiver->sendData(ID301, i);
    std::vector<Bytes> const sent = node.connector->datagrams();
    ASSERT_EQ(sent.size(), 257u);
    for (std::size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(sent[i][7], static_cast<unsigned char>((i + 1) % 256)) << "frame " << i;
}

TEST_F(ReceiverTest, VectorGoesOutAsOneDatagramWithOneCodePerElement)
{
    Node node;
    std::vector<float> target;
    node.receiver->requestData(ID301, &target);
    node.connector->clear();

    node.receiver->sendData(ID301, std::vector<float>{1.0f, 2.0f, 3.0f});
    node.receiver->sendData(ID301, std::vector<float>(300, 0.5f));
    node.receiver->sendData(ID301, std::vector<float>());
    node.receiver->sendData(ID301, 1);

    std::vector<Bytes> const sent = node.connector->datagrams();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(toHex(sent[0]), "00 00 01 2D 07 02 00 01 3F 80 00 00 08 00 00 00 "
                              "00 00 01 2D 07 02 01 02 40 00 00 00 08 00 00 00 "
                              "00 00 01 2D 07 02 02 03 40 40 00 00 08 00 00 00");
    ASSERT_EQ(sent[1].size(), 4800u);
    for (std::size_t i = 0; i < 300; ++i) {
        ASSERT_EQ(sent[1][16 * i + 6], static_cast<unsigned char>(i % 256)) << "element " << i;
        ASSERT_EQ(sent[1][16 * i + 7], static_cast<unsigned char>((4 + i) % 256)) << "element " << i;
    }
    EXPECT_TRUE(sent[2].empty());
    // The empty vector used no code: 3 + 300 codes so far.
    EXPECT_EQ(sent[3][7], static_cast<unsigned char>(304 % 256));

    // A send of a target variable holding a vector gives the same frames.
    target = {1.0f, 2.0f, 3.0f};
    node.connector->clear();
    node.receiver->sendData(ID301);
    EXPECT_EQ(node.sent(), std::vector<std::string>{"00 00 01 2D 07 02 00 31 3F 80 00 00 08 00 00 00 "
                                                    "00 00 01 2D 07 02 01 32 40 00 00 00 08 00 00 00 "
                                                    "00 00 01 2D 07 02 02 33 40 40 00 00 08 00 00 00"});
}

TEST_F(ReceiverTest, SendOfRegisteredTargetSendsItsCurrentValue)
{
    Node node;
    int target = 0;
    node.receiver->requestData(ID301, &target);
    node.receiver->requestData(ID311, boost::function<void (int)>());
    node.connector->clear();

    target = 7;
    node.receiver->sendData(ID301);
    node.receiver->sendData(ID311); // no target: an empty datagram
    EXPECT_EQ(node.sent(), (std::vector<std::string>{"00 00 01 2D 07 03 00 01 00 00 00 07 08 00 00 00", ""}));
}

TEST_F(ReceiverTest, OverlongStringThrowsSendsNothingAndUsesNoCode)
{
    Node node;
    std::string target;
    node.receiver->requestData(ID301, &target);
    node.connector->clear();

    EXPECT_THROW(node.receiver->sendData(ID301, std::string("abcdef")), std::invalid_argument);
    target = "uvwxyz";
    EXPECT_THROW(node.receiver->sendData(ID301), std::invalid_argument);
    EXPECT_EQ(node.connector->count(), 0u);

    node.receiver->sendData(ID301, std::string("ok"));
    ASSERT_EQ(node.connector->count(), 1u);
    EXPECT_EQ(node.connector->datagrams()[0][7], 1);
}

// A vector's frames go out in one UDP datagram, which carries at most 65507 bytes: 4094
// frames of 16 bytes fit, one more does not.
TEST_F(ReceiverTest, VectorTooLongForOneDatagramThrowsSendsNothingAndUsesNoCode)
{
    Node node;
    std::vector<float> target;
    node.receiver->requestData(ID301, &target);
    node.connector->clear();

    node.receiver->sendData(ID301, std::vector<float>(4094, 0.5f));
    std::vector<Bytes> sent = node.connector->datagrams();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 65504u);
    for (std::size_t i = 0; i < 4094; ++i) {
        ASSERT_EQ(sent[0][16 * i + 6], static_cast<unsigned char>(i % 256)) << "element " << i;
        ASSERT_EQ(sent[0][16 * i + 7], static_cast<unsigned char>((1 + i) % 256)) << "element " << i;
    }

    struct Case
    {
        char const* name;
        std::size_t elements;
        std::function<void ()> send;
    };
    Case const cases[] = {
        {"one element too many", 4095, [&] { node.receiver->sendData(ID301, std::vector<float>(4095, 0.5f)); }},
        {"as a script tried it", 5000, [&] { node.receiver->sendData(ID301, std::vector<float>(5000, 1.0f)); }},
        {"a target variable", 4095, [&] {
             target.assign(4095, 0.5f);
             node.receiver->sendData(ID301);
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.send();
            ADD_FAILURE() << "no exception";
        } catch (std::invalid_argument const& refused) {
            EXPECT_EQ(std::string(refused.what()),
                      "vector of " + std::to_string(c.elements)
                          + " elements does not fit one UDP datagram: send at most 4094 elements");
        }
    }
    EXPECT_EQ(node.connector->count(), 1u);

    // The refusals used no code: 4094 codes so far.
    node.receiver->sendData(ID301, std::vector<float>{1.0f});
    sent = node.connector->datagrams();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(toHex(sent[1]), "00 00 01 2D 07 02 00 FF 3F 80 00 00 08 00 00 00");
}

// ---- Node id ---------------------------------------------------------------------------

TEST_F(ReceiverTest, AssignedNodeIdRekeysWithoutResettingCounters)
{
    Node node(NO_NODE_ID);
    Receiver& r = *node.receiver;
    r.requestData(ID301, boost::function<void (int)>());
    r.sendData(ID301, 1);
    r.sendData(ID301, 2);

    unsigned int const uuid = r.impl()->busConnector().sessionUuid();
    node.connector->deliver(writeNCSResponse(uuid, 42, RESPONSE_ID));
    EXPECT_GE(m_log.count("Changing node id to 42"), 1);

    node.connector->clear();
    r.sendData(ID301, 3);
    r.requestData(ID311, boost::function<void (int)>());
    r.sendData(ID311, 4);
    EXPECT_EQ(node.sent(), (std::vector<std::string>{toHex(writeToCan(ID301, 3, 3, 42)), dataRequest(ID311, 42),
                                                     toHex(writeToCan(ID311, 4, 1, 42))}));
}

// ---- run() -------------------------------------------------------------------------

// Gives `node` module commands that stay pending, so that every housekeeping pass
// shows as datagrams: a module-information request and the commands.
void keepCommandsPending(Node& node)
{
    node.connector->deliver(writeNodeServiceResponse(5, MIS, AS_ULONG, canAS_Data_t::fromUnsignedInt(0), 0,
                                                     RESPONSE_ID));
    node.receiver->requestModule(5, 3, 1);
    node.connector->clear();
}

std::size_t housekeepingPasses(Node const& node)
{
    std::size_t passes = 0;
    for (Bytes const& datagram : node.connector->datagrams())
        if (datagram.size() == 16 && datagram[3] == 128 && datagram[6] == MIS)
            ++passes;
    return passes;
}

TEST_F(ReceiverTest, HousekeepingRunsOnEveryTwentiethCallOfTheProcess)
{
    Node node;
    keepCommandsPending(node);
    EXPECT_EQ(node.connector->count(), 0u); // requestModule itself sends nothing

    alignRunCounter();
    for (int i = 0; i < 19; ++i)
        node.receiver->run(false);
    EXPECT_EQ(node.connector->count(), 0u);
    node.receiver->run(false);
    std::string const mcs = toHex(writeMCSNodeServiceRequest(5, 3, 1, OWN_ID, can_Id_t(128, BIT11)));
    EXPECT_EQ(node.sent(),
              (std::vector<std::string>{toHex(writeMISNodeServiceRequest(0, OWN_ID, can_Id_t(128, BIT11))), mcs}));
}

TEST_F(ReceiverTest, CallsAreCountedOverAllReceivers)
{
    Node a, b;
    keepCommandsPending(a);
    keepCommandsPending(b);

    alignRunCounter();
    for (int round = 1; round <= 40; ++round) {
        a.receiver->run(false);
        b.receiver->run(false);
        ASSERT_EQ(housekeepingPasses(b), static_cast<std::size_t>(round / 10)) << "round " << round;
    }
    EXPECT_EQ(housekeepingPasses(a), 0u);
}

TEST_F(ReceiverTest, RunWritesTheLogOnlyWhenFlushing)
{
    Node node;
    m_log.drain();
    Log() << Log::Info << "first" << Log::endl;
    Log() << Log::Warn << "second" << Log::endl;
    step(*node.receiver, false);
    EXPECT_TRUE(m_log.messages().empty());
    step(*node.receiver, true);
    EXPECT_EQ(m_log.messages(), (std::vector<std::string>{"first", "second"}));
}

// ---- Threads -------------------------------------------------------------------------

TEST_F(ReceiverTest, FramesFromAnotherThreadMeetRunsSubscriptionsAndSends)
{
    Node node;
    Receiver& r = *node.receiver;
    std::vector<float> vector;
    int last = 0;
    r.requestData(ID301, boost::function<void (int)>([&](int v) { last = v; }));
    r.requestData(ID311, &vector);

    std::thread network([&] {
        for (int i = 1; i <= 3000; ++i) {
            can_t const scalar = writeToCan(ID301, i, static_cast<unsigned char>(i), PEER_ID);
            can_t const element = writeToCan(ID311, static_cast<float>(i), static_cast<unsigned char>(i % 4),
                                             static_cast<unsigned char>(i), PEER_ID);
            // Every other pair in one datagram: frames one by one and data runs both meet
            // the caller's thread.
            if (i % 2 == 0) {
                node.connector->deliver(scalar);
                node.connector->deliver(element);
            } else {
                node.connector->deliver(std::vector<can_t>{scalar, element});
            }
            if (i % 500 == 0) // stray: this node was given its id, so it keeps it
                node.connector->deliver(writeNCSResponse(0, 0, RESPONSE_ID));
        }
    });
    constexpr int sends = 300;
    for (int i = 0; i < sends; ++i) {
        r.run(false);
        r.sendData(ID301, i);
        r.requestData(can_Id_t(500 + static_cast<unsigned int>(i % 50), BIT11), boost::function<void (int)>());
        r.sendData(ID311);
    }
    network.join();
    step(r);
    // The last value of each, whatever the interleaving.
    EXPECT_EQ(last, 3000);
    EXPECT_EQ(vector, (std::vector<float>{3000.0f, 2997.0f, 2998.0f, 2999.0f}));
    // The sends for 301 went out in order, stamped with the own id. Their message codes
    // go on from whatever the received frames left in the key's counter: not compared.
    auto withoutCode = [](Bytes frame) {
        frame[7] = 0;
        return toHex(frame);
    };
    std::vector<std::string> sent301;
    std::vector<std::string> expected301;
    for (int i = 0; i < sends; ++i)
        expected301.push_back(withoutCode(bytesOf(writeToCan(ID301, i, 0, OWN_ID))));
    for (Bytes const& datagram : node.connector->datagrams())
        if (datagram.size() == 16 && datagram[2] == 0x01 && datagram[3] == 0x2D)
            sent301.push_back(withoutCode(datagram));
    EXPECT_EQ(sent301, expected301);
}

TEST_F(ReceiverTest, DestructionReleasesEveryCallback)
{
    auto token = std::make_shared<int>(0);
    {
        Node node;
        node.receiver->requestData(ID301, boost::function<void (int)>([token](int) {}));
        node.receiver->requestData(ID311, boost::function<void (std::string const&)>([token](std::string const&) {}));
        EXPECT_EQ(token.use_count(), 3);
    }
    EXPECT_EQ(token.use_count(), 1);
}

// ---- Stopping ---------------------------------------------------------------------------

can_Id_t const REQUEST_ID(128, BIT11);

// Makes PEER_ID a known client of the node that gets this frame.
can_t peerIdentification()
{
    return writeNodeServiceResponse(PEER_ID, IDS, AS_UCHAR4, canAS_Data_t{{1, REVISION, 100, 0}}, 0, RESPONSE_ID);
}

// What a module node saw; outlives the node.
struct ModuleTrace
{
    std::atomic<bool> built{false};   // set once the node's constructor has finished
    std::atomic<int> earlyCalls{0};   // handle* calls before that
    std::atomic<int> calls{0};        // handle* calls
    std::atomic<bool> stopped{false}; // set once the node's stop() has returned
    std::atomic<int> lateCalls{0};    // handle* calls after that
};

// A node that runs modules, the way a program derives from Receiver: its overrides
// touch members that its constructor builds after Receiver's and that its destructor
// destroys before ~Receiver runs. `whileBuilding` runs at the end of its constructor.
class ModuleNode : public Receiver
{
public:
    ModuleNode(NetworkConnector<can_t>* connector, ModuleTrace& trace,
               std::function<void ()> const& whileBuilding = {})
        : Receiver(REVISION, connector, OWN_ID)
        , m_trace(trace)
    {
        if (whileBuilding)
            whileBuilding();
        m_trace.built = true;
    }

    ~ModuleNode() override
    {
        stop();
        m_trace.stopped = true;
    }

    void handleSTS() override { note("STS"); }
    void handleMCS(unsigned short module, unsigned short mode) override
    {
        note("MCS " + std::to_string(module) + " " + std::to_string(mode));
    }
    unsigned int handleMIS() override
    {
        note("MIS");
        return 0x5u;
    }
    unsigned int handleDRS(unsigned int request) override
    {
        note("DRS " + std::to_string(request));
        return 0;
    }

    std::vector<std::string> seen() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    void note(std::string text)
    {
        if (!m_trace.built)
            ++m_trace.earlyCalls;
        if (m_trace.stopped)
            ++m_trace.lateCalls;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(std::move(text));
        ++m_trace.calls;
    }

    ModuleTrace& m_trace;
    mutable std::mutex m_mutex; // guards m_seen
    std::vector<std::string> m_seen;
};

// A transport with a receive thread of its own, as the real one has: once started it
// hands the same frames to its listener again and again, from the moment it has one,
// until its destructor stops and joins that thread (bounded in rounds and time).
class ThreadedConnector : public RecordingConnector
{
public:
    /// `rounds`, when given, counts the rounds too, and outlives the connector.
    explicit ThreadedConnector(std::atomic<int>& destructions, std::atomic<int>* rounds = nullptr)
        : m_destructions(destructions)
        , m_roundsOut(rounds)
    {
    }

    ~ThreadedConnector() override
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
        ++m_destructions;
    }

    void start(std::vector<can_t> frames)
    {
        m_thread = std::thread([this, frames] {
            auto const deadline = std::chrono::steady_clock::now() + MAX_TIME;
            while (m_running && m_rounds < MAX_ROUNDS && std::chrono::steady_clock::now() < deadline) {
                if (listener() != nullptr) {
                    deliver(frames);
                    ++m_rounds;
                    if (m_roundsOut != nullptr)
                        ++*m_roundsOut;
                }
                std::this_thread::yield();
            }
        });
    }

    /// Rounds handed to a listener so far.
    int rounds() const { return m_rounds; }

    /// Waits until `rounds` rounds were handed to a listener; false after a few seconds.
    bool waitForRounds(int rounds) const
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (m_rounds < rounds && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return m_rounds >= rounds;
    }

private:
    static constexpr int MAX_ROUNDS = 20000;
    static constexpr std::chrono::seconds MAX_TIME{10};

    std::atomic<int>& m_destructions;
    std::atomic<int>* const m_roundsOut;
    std::atomic<bool> m_running{true};
    std::atomic<int> m_rounds{0};
    std::thread m_thread;
};

// The module-information answers among `datagrams`, as hex text.
std::vector<std::string> moduleAnswers(std::vector<Bytes> const& datagrams)
{
    std::vector<std::string> answers;
    for (Bytes const& datagram : datagrams)
        if (datagram.size() == 16 && datagram[3] == 129 && datagram[6] == MIS)
            answers.push_back(toHex(datagram));
    return answers;
}

// The service requests of PEER_ID, a known client, to the module node.
std::vector<can_t> moduleRequests()
{
    return {peerIdentification(),
            writeMCSNodeServiceRequest(OWN_ID, 3, 1, PEER_ID, REQUEST_ID),
            writeMISNodeServiceRequest(OWN_ID, PEER_ID, REQUEST_ID),
            writeNodeServiceRequest(OWN_ID, STS, AS_NODATA, canAS_Data_t{{0, 0, 0, 0}}, PEER_ID, REQUEST_ID),
            writeDRSNodeServiceRequest(OWN_ID, 301, PEER_ID, REQUEST_ID)};
}

TEST_F(ReceiverTest, DerivedNodeIsCalledFromItsFirstRunOnAndAnswersAsANodeWithoutModulesBefore)
{
    std::string const noModules = "00 00 00 81 07 04 0C 00 00 00 00 00 08 00 00 00";
    std::string const itsModules = "00 00 00 81 07 04 0C 00 00 00 00 05 08 00 00 00";
    ModuleTrace trace;
    std::atomic<int> destructions{0};
    auto* connector = new ThreadedConnector(destructions);
    connector->start(moduleRequests());
    // Requests keep arriving while the derived part is built.
    bool handledWhileBuilding = false;
    auto node = std::make_unique<ModuleNode>(connector, trace, [&] {
        handledWhileBuilding = connector->waitForRounds(connector->rounds() + 3);
    });
    ASSERT_TRUE(handledWhileBuilding);
    EXPECT_EQ(trace.earlyCalls, 0) << "an override ran on a half-built node";

    // Until the first run() the node answers as one without modules.
    std::vector<std::string> const before = moduleAnswers(connector->datagrams());
    EXPECT_EQ(trace.calls, 0);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before, std::vector<std::string>(before.size(), noModules));

    step(*node);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (trace.calls < 8 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GE(trace.calls, 8);
    std::vector<std::string> const seen = node->seen();
    // The first round may be entered anywhere: the four in some rotation.
    std::vector<std::string> firstRound(seen.begin(), seen.begin() + 4);
    std::sort(firstRound.begin(), firstRound.end());
    EXPECT_EQ(firstRound, (std::vector<std::string>{"DRS 301", "MCS 3 1", "MIS", "STS"}));
    EXPECT_EQ(moduleAnswers(connector->datagrams()).back(), itsModules);
    node.reset();
    EXPECT_EQ(trace.lateCalls, 0);
}

// What the frames handed to a watched reference met; outlives the reference.
struct ReadTrace
{
    std::atomic<bool> destroyed{false};
    std::atomic<int> reads{0};
    std::atomic<int> lateReads{0}; // reads after the reference was destroyed
};

// A reference that notes every frame it is handed and whether it was destroyed by then;
// it takes `delay` over each, after decoding.
class WatchedReference : public DataReference<int>
{
public:
    explicit WatchedReference(ReadTrace& trace, std::chrono::microseconds delay = std::chrono::microseconds(0))
        : DataReference<int>(false, static_cast<int*>(nullptr))
        , m_trace(trace)
        , m_delay(delay)
    {
    }

    ~WatchedReference() override { m_trace.destroyed = true; }

    void readFromCan(TarvexMetadata const& key, can_t const& frame) override
    {
        if (m_trace.destroyed)
            ++m_trace.lateReads;
        ++m_trace.reads;
        DataReference<int>::readFromCan(key, frame);
        if (m_delay.count() > 0)
            std::this_thread::sleep_for(m_delay);
    }

private:
    ReadTrace& m_trace;
    std::chrono::microseconds const m_delay;
};

TEST_F(ReceiverTest, FramesArrivingWhileAReceiverGoesFindNoEntry)
{
    // Under the sanitizer builds a frame that met a destroyed reference shows as a
    // use after free or a race; in every build as a late read.
    constexpr int MAX_CYCLES = 100;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<can_t> const flood{writeToCan(ID301, 5, 1, PEER_ID), writeToCan(ID311, 6, 1, PEER_ID),
                                   writeToCan(ID301, 7, 2, PEER_ID), writeToCan(ID311, 8, 2, PEER_ID)};
    int cycles = 0;
    for (; cycles < MAX_CYCLES && std::chrono::steady_clock::now() < deadline; ++cycles) {
        ReadTrace trace;
        std::atomic<int> destructions{0};
        auto* connector = new ThreadedConnector(destructions);
        connector->start(flood); // from construction on
        {
            Receiver receiver(REVISION, connector, OWN_ID);
            receiver.requestData(ID301, new WatchedReference(trace));
            int value = 0;
            receiver.requestData(ID311, &value);
            ASSERT_TRUE(connector->waitForRounds(connector->rounds() + 2));
            step(receiver);
            EXPECT_TRUE(value == 6 || value == 8) << "cycle " << cycles << ": " << value;
        } // the flood goes on while the Receiver goes
        EXPECT_EQ(destructions, 1);
        EXPECT_GE(trace.reads, 2) << "cycle " << cycles << ": a full round met the entry";
        ASSERT_EQ(trace.lateReads, 0) << "cycle " << cycles;
    }
    EXPECT_GE(cycles, 10);
}

// The lines a datagram's frames give are queued together once they are all handled. A
// program that swaps its writer meanwhile, then drains the old one and destroys it, finds
// every line in one writer or the other, and nothing reaches a destroyed one (which the
// sanitizer builds would show as a use after free or a race).
TEST_F(ReceiverTest, WriterSwappedAndDestroyedDuringAFloodLosesNoLine)
{
    constexpr int MAX_SWAPS = 3000;
    // Every frame is a gap in the message codes: one "Lost n packets" line each.
    std::vector<can_t> const flood{writeToCan(ID301, 5, 5, PEER_ID), writeToCan(ID301, 6, 9, PEER_ID)};
    auto const lostLines = [](RecordingWriter& writer) { return writer.countStartingWith(L_INFO, "Lost "); };
    ReadTrace trace;
    std::atomic<int> destructions{0};
    auto* connector = new ThreadedConnector(destructions);
    int lines = 0;
    auto writer = std::make_unique<RecordingWriter>();
    {
        Receiver receiver(REVISION, connector, OWN_ID);
        // Slow frames keep the datagram's lines waiting while the writers are swapped.
        receiver.requestData(ID301, new WatchedReference(trace, std::chrono::microseconds(50)));
        Singleton::setLogger(writer.get());
        connector->start(flood);
        ASSERT_TRUE(connector->waitForRounds(1));
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (int swap = 0; swap < MAX_SWAPS && std::chrono::steady_clock::now() < deadline; ++swap) {
            auto next = std::make_unique<RecordingWriter>();
            Singleton::setLogger(next.get());
            lines += lostLines(*writer);
            writer = std::move(next); // the old one goes
        }
    } // the flood ends with the Receiver
    Singleton::setLogger(&m_log);
    lines += lostLines(*writer) + lostLines(m_log);
    EXPECT_GT(trace.reads, 0);
    EXPECT_EQ(lines, trace.reads);
}

TEST_F(ReceiverTest, DerivedNodeStoppedInItsDestructorIsNotCalledAnyMore)
{
    ModuleTrace trace;
    std::atomic<int> destructions{0};
    auto* connector = new ThreadedConnector(destructions);
    auto node = std::make_unique<ModuleNode>(connector, trace);
    step(*node); // the overrides are called from the first run() on
    connector->deliver(peerIdentification());
    connector->start({writeMCSNodeServiceRequest(OWN_ID, 3, 1, PEER_ID, REQUEST_ID),
                      writeMISNodeServiceRequest(OWN_ID, PEER_ID, REQUEST_ID),
                      writeNodeServiceRequest(OWN_ID, STS, AS_NODATA, canAS_Data_t{{0, 0, 0, 0}}, PEER_ID, REQUEST_ID)});

    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (trace.calls < 30 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GE(trace.calls, 30);
    std::vector<std::string> const seen = node->seen();
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
              (std::vector<std::string>{"MCS 3 1", "MIS", "STS"}));

    // Frames keep coming while the node goes: its destructor stops the transport
    // before its members go.
    node.reset();
    EXPECT_EQ(destructions, 1);
    EXPECT_EQ(trace.lateCalls, 0);
}

// A node that watches the data frames it gets and hands them on to Receiver.
class WatchingNode : public Receiver
{
public:
    explicit WatchingNode(NetworkConnector<can_t>* connector) : Receiver(REVISION, connector, OWN_ID) {}
    ~WatchingNode() override { stop(); }

    void incomingData(can_t const& frame) override
    {
        watched.push_back(frame.canId.toString() + " " + std::to_string(frame.msg.aero.messageCode));
        Receiver::incomingData(frame);
    }

    std::vector<std::string> watched; // the receive thread is the connector's caller here
};

TEST_F(ReceiverTest, DerivedNodeThatWatchesDataGetsEveryFrameOfADatagram)
{
    auto* connector = new RecordingConnector;
    WatchingNode node(connector);
    std::vector<int> values;
    node.requestData(ID301, boost::function<void (int)>([&values](int v) { values.push_back(v); }));
    std::vector<can_t> const datagram = {writeToCan(ID301, 5, 1, PEER_ID), writeToCan(ID301, 6, 2, PEER_ID),
                                         writeToCan(ID1036, 7, 1, PEER_ID), writeToCan(ID301, 8, 3, PEER_ID)};

    // Before its first run() the node is not called; the frames still arrive.
    connector->deliver(datagram);
    step(node);
    EXPECT_TRUE(node.watched.empty());
    EXPECT_EQ(values.back(), 8);

    std::vector<can_t> const next = {writeToCan(ID301, 9, 4, PEER_ID), writeToCan(ID1036, 1, 2, PEER_ID),
                                     writeToCan(ID301, 10, 5, PEER_ID)};
    connector->deliver(next);
    step(node);
    EXPECT_EQ(node.watched, (std::vector<std::string>{"(301, 11bit) 4", "(1036, 11bit) 2", "(301, 11bit) 5"}));
    EXPECT_EQ(values.back(), 10);
}

// A node that takes a datagram's data frames in one step of its own, then hands them on
// frame by frame.
class DatagramNode : public Receiver
{
public:
    explicit DatagramNode(NetworkConnector<can_t>* connector) : Receiver(REVISION, connector, OWN_ID) {}
    ~DatagramNode() override { stop(); }

    void incomingData(can_t const* frames, std::size_t count) override
    {
        datagrams.push_back(count);
        TarvexDataManager::incomingData(frames, count);
    }

    void incomingData(can_t const& frame) override
    {
        ++frames;
        Receiver::incomingData(frame);
    }

    std::vector<std::size_t> datagrams; // the receive thread is the connector's caller here
    int frames = 0;
};

TEST_F(ReceiverTest, DerivedNodeThatTakesWholeDatagramsGetsOneCallPerDatagram)
{
    auto* connector = new RecordingConnector;
    DatagramNode node(connector);
    std::vector<int> values;
    node.requestData(ID301, boost::function<void (int)>([&values](int v) { values.push_back(v); }));
    std::vector<can_t> const datagram = {writeToCan(ID301, 5, 1, PEER_ID), writeToCan(ID301, 6, 2, PEER_ID)};

    // Before its first run() the node is not called.
    connector->deliver(datagram);
    step(node);
    EXPECT_TRUE(node.datagrams.empty());
    EXPECT_EQ(node.frames, 0);

    connector->deliver(std::vector<can_t>{writeToCan(ID301, 7, 3, PEER_ID), writeToCan(ID301, 8, 4, PEER_ID)});
    step(node);
    EXPECT_EQ(node.datagrams, std::vector<std::size_t>{2});
    EXPECT_EQ(node.frames, 2);
    EXPECT_EQ(values, (std::vector<int>{0, 6, 8}));
}

TEST_F(ReceiverTest, StoppedReceiverIsDeafAndMuteButSafeToUse)
{
    std::atomic<int> destructions{0};
    auto token = std::make_shared<int>(0);
    auto* connector = new ThreadedConnector(destructions);
    int value = -1;
    {
        Receiver r(REVISION, connector, OWN_ID);
        r.requestData(ID301, boost::function<void (int)>([token, &value](int v) { value = v; }));
        connector->deliver(writeToCan(ID301, 5, 1, PEER_ID));

        r.stop();
        EXPECT_EQ(destructions, 1);
        r.stop();
        EXPECT_EQ(destructions, 1);

        // Whatever is called now goes nowhere; the transport is gone.
        alignRunCounter();
        for (unsigned long i = 0; i < Receiver::HOUSEKEEPING_PERIOD; ++i)
            r.run(false);
        EXPECT_EQ(value, 5); // received before stop()
        r.sendData(ID301, 6);
        r.sendData(ID301);
        r.requestData(ID311, boost::function<void (float)>());
        r.requestModule(PEER_ID, 3, 1);
        EXPECT_NE(r.get(ID311), nullptr);
        EXPECT_EQ(token.use_count(), 2); // the callback lives until destruction
    }
    EXPECT_EQ(destructions, 1);
    EXPECT_EQ(token.use_count(), 1);
}

// ---- Swapping the log writer -----------------------------------------------------------

// setLogger inside an inspect() reader, which holds the registry lock, while the receive
// thread handles a datagram that logs and waits for that lock: it returns, and the
// datagram's line reaches exactly one writer.
TEST_F(ReceiverTest, SetLoggerInsideAReaderWhileADatagramWaitsForTheRegistryReturns)
{
    Node node;
    node.receiver->requestData(ID301, boost::function<void (int)>());
    // A gap in the message codes: the datagram logs one line.
    std::vector<can_t> const datagram{writeToCan(ID301, 5, 5, PEER_ID)};
    std::string const line = "Lost 4 packets on ID (301, 11bit)";
    RecordingWriter a;
    RecordingWriter b;
    std::atomic<bool> delivering{false};
    std::thread receiveThread;
    {
        Watchdog watchdog("setLogger inside an inspect() reader");
        node.receiver->inspect(ID301, [&](TypelessDataReference const&) {
            receiveThread = std::thread([&] {
                delivering = true;
                node.connector->deliver(datagram);
            });
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!delivering && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            // Swaps on while the datagram reaches the registry lock and waits there.
            auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            for (int swap = 0; swap < 1000000 && std::chrono::steady_clock::now() < until; ++swap)
                Singleton::setLogger(swap % 2 == 0 ? &a : &b);
        });
        receiveThread.join();
    }
    Singleton::setLogger(&m_log);
    EXPECT_TRUE(delivering);
    EXPECT_EQ(a.count(L_INFO, line) + b.count(L_INFO, line) + m_log.count(L_INFO, line), 1);
}

// A node derived from Receiver: its data frames take the per-frame path, outside the
// receive thread's batch.
class DerivedNode : public Receiver
{
public:
    explicit DerivedNode(NetworkConnector<can_t>* connector) : Receiver(REVISION, connector, OWN_ID) {}
    ~DerivedNode() override { stop(); }
};

// Lines that the receive thread posts outside a batch (the bus connector's warning about
// an unsupported identifier; a derived node's lost-packet lines) never reach a writer
// that setLogger has replaced: its owner drains and destroys it as soon as setLogger
// returns, and every line is in exactly one writer (a late one is missing from the
// count, or a heap-use-after-free under ASan).
TEST_F(ReceiverTest, LinesPostedOutsideABatchNeverReachAReplacedWriter)
{
    constexpr int MIN_ROUNDS = 10000;
    constexpr int MAX_SWAPS = 1000000;
    // A round: two gaps in the message codes and an identifier outside the data range.
    std::vector<can_t> const flood{writeToCan(ID301, 5, 5, PEER_ID), writeToCan(can_Id_t(100, BIT11), 1, 1, PEER_ID),
                                   writeToCan(ID301, 6, 9, PEER_ID)};
    std::string const unsupported =
        "Received ID (100, 11bit), not a supported ID. See Zelk standards addendum document.";
    for (bool const derived : {false, true}) {
        SCOPED_TRACE(derived ? "derived node" : "plain node");
        int lost = 0;
        int warnings = 0;
        auto const tally = [&](RecordingWriter& writer) {
            for (LogEntry const& entry : writer.drain()) {
                lost += entry.message.compare(0, 5, "Lost ") == 0 ? 1 : 0;
                warnings += entry.message == unsupported ? 1 : 0;
            }
        };
        ReadTrace trace;
        std::atomic<int> destructions{0};
        std::atomic<int> rounds{0};
        auto* connector = new ThreadedConnector(destructions, &rounds);
        std::unique_ptr<Receiver> node = derived ? std::make_unique<DerivedNode>(connector)
                                                 : std::make_unique<Receiver>(REVISION, connector, OWN_ID);
        node->requestData(ID301, new WatchedReference(trace));
        step(*node); // a derived node's own operations take the frames from now on
        auto writer = std::make_unique<RecordingWriter>();
        Singleton::setLogger(writer.get());
        connector->start(flood);
        ASSERT_TRUE(connector->waitForRounds(1));
        // Swaps for as long as it takes the flood to make MIN_ROUNDS rounds, bounded so
        // that both nodes together keep within half the test's time-out.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (int swap = 0; swap < MAX_SWAPS && rounds < MIN_ROUNDS && std::chrono::steady_clock::now() < deadline;
             ++swap) {
            auto next = std::make_unique<RecordingWriter>();
            Singleton::setLogger(next.get());
            tally(*writer);
            writer = std::move(next); // the old one goes
        }
        node->stop(); // the flood ends after a whole round
        Singleton::setLogger(&m_log);
        tally(*writer);
        node.reset();
        EXPECT_GT(rounds, 0);
        EXPECT_EQ(lost, trace.reads);
        EXPECT_EQ(warnings, rounds);
    }
}

// A writer that installs another one from its own writeString, as a drain runs it.
class SwappingWriter : public RecordingWriter
{
public:
    explicit SwappingWriter(LogWriter& next) : m_next(next) {}

    void writeString(LogEntry const& entry) override
    {
        RecordingWriter::writeString(entry);
        Singleton::setLogger(&m_next);
    }

private:
    LogWriter& m_next;
};

// A derived node whose handler of state-transmission requests, on the receive thread,
// installs a writer and logs.
class SwappingNode : public Receiver
{
public:
    SwappingNode(NetworkConnector<can_t>* connector, LogWriter& next)
        : Receiver(REVISION, connector, OWN_ID)
        , m_next(next)
    {
    }
    ~SwappingNode() override { stop(); }

    void handleSTS() override
    {
        Singleton::setLogger(&m_next);
        Log() << Log::Info << "swapped in a handler" << Log::endl;
        ++handled;
    }

    std::atomic<int> handled{0};

private:
    LogWriter& m_next;
};

// setLogger from a callback inside run(), from a handler on the receive thread and from
// a writer's writeString inside run()'s drain, all at once: each returns, and every
// line is in exactly one writer.
TEST_F(ReceiverTest, SetLoggerFromACallbackAHandlerAndADrainReturns)
{
    constexpr int SWAPS = 20; // of each kind
    RecordingWriter plain;
    RecordingWriter fromHandler;
    SwappingWriter swapping(plain); // installs `plain` as it writes
    auto* connector = new RecordingConnector;
    ReadTrace trace;
    int callbacks = 0;
    {
        Watchdog watchdog("setLogger from a callback, a handler and a drain");
        SwappingNode node(connector, fromHandler);
        node.requestData(ID301, new WatchedReference(trace));
        node.requestData(ID311, boost::function<void (int)>([&callbacks, &swapping](int) {
            Singleton::setLogger(&swapping);
            Log() << Log::Info << "swapped in a callback" << Log::endl;
            ++callbacks;
        }));
        step(node, true); // the handler is called from the first run() on
        connector->deliver(peerIdentification());

        // The receive thread: each round a state-transmission request, a gap in the codes
        // of 301 and a value of 311 that no round sent before, so that every pass after a
        // round calls the callback; until this thread has its swaps (bounded). Rounds and
        // passes overlap, but neither side runs more than a step or two ahead of the other,
        // however the threads are scheduled: a writer that no drain reaches meanwhile must
        // not fill its queue to the bound and drop lines.
        can_t const sts = writeNodeServiceRequest(OWN_ID, STS, AS_NODATA, canAS_Data_t{{0, 0, 0, 0}}, PEER_ID, REQUEST_ID);
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::atomic<bool> done{false};
        std::atomic<int> passes{0};
        std::atomic<int> rounds{0};
        auto const waitWhile = [&](auto const& ahead) {
            while (ahead() && !done && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        };
        std::thread receiveThread([&] {
            for (int round = 0; round < 10000000 && !done && std::chrono::steady_clock::now() < deadline; ++round) {
                waitWhile([&] { return round > passes + 1; });
                connector->deliver(std::vector<can_t>{sts, writeToCan(ID301, 5 + round % 2, round % 2 == 0 ? 5 : 9, PEER_ID),
                                                      writeToCan(ID311, round + 1, 1 + round % 2, PEER_ID)});
                ++rounds;
            }
        });
        for (int pass = 0; pass < 10000000 && (callbacks < SWAPS || node.handled < SWAPS) &&
                           std::chrono::steady_clock::now() < deadline;
             ++pass) {
            waitWhile([&] { return pass > rounds + 1; });
            step(node, true);
            ++passes;
        }
        done = true;
        receiveThread.join();
        EXPECT_GE(callbacks, SWAPS);
        EXPECT_GE(node.handled, SWAPS);

        Singleton::setLogger(&m_log);
        int inCallbacks = 0;
        int inHandler = 0;
        int lost = 0;
        for (RecordingWriter* writer : {static_cast<RecordingWriter*>(&plain), &fromHandler,
                                        static_cast<RecordingWriter*>(&swapping), &m_log})
            for (LogEntry const& entry : writer->drain()) {
                inCallbacks += entry.message == "swapped in a callback" ? 1 : 0;
                inHandler += entry.message == "swapped in a handler" ? 1 : 0;
                std::string const of301 = " packets on ID (301, 11bit)";
                lost += entry.message.compare(0, 5, "Lost ") == 0 && entry.message.size() > of301.size() &&
                                entry.message.compare(entry.message.size() - of301.size(), of301.size(), of301) == 0
                            ? 1
                            : 0;
            }
        EXPECT_EQ(inCallbacks, callbacks);
        EXPECT_EQ(inHandler, node.handled);
        EXPECT_EQ(lost, trace.reads);
    }
}

} // namespace
} // namespace Zelk
