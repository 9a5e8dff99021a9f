// Two Receivers on the real multicast transport, inside this test binary's private
// network namespace: the server (node 1) and a node that starts without an id.

#include "node/receiver.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "log/clock.h"
#include "log/defaultlogger.h"
#include "node/receiverimpl.h"
#include "codec/tarvexfunctions.h"
#include "node/tarvexbusconnector.h"
#include "tests/support/recordingconnector.h"
#include "tests/support/recordingwriter.h"

namespace Zelk {
namespace {

constexpr unsigned char REVISION = 3;
constexpr unsigned char SERVER = 1;
constexpr unsigned char FIRST_ASSIGNED_ID = 31;

can_Id_t const INT_ID(1000, BIT11);
can_Id_t const FLOAT_ID(311, BIT11);
can_Id_t const VECTOR_ID(402, BIT29);

class ReceiverEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Clock::reset();
        Singleton::setLogger(&m_log);
        TarvexBusConnector::resetNodeIdCounterForTesting();
    }

    void TearDown() override
    {
        Clock::reset();
        m_log.writeEntries();
        Singleton::setLogger(nullptr);
    }

    // Calls run() on `receiver` so that this call is a housekeeping call; a spare
    // Receiver, which touches no network, takes the calls in between.
    void runWithHousekeeping(Receiver& receiver)
    {
        while ((Receiver::runCount() + 1) % Receiver::HOUSEKEEPING_PERIOD != 0)
            m_spare.run(false);
        receiver.run(true);
    }

    // Runs both nodes until `done` holds; bounded to a few seconds.
    bool runUntil(std::vector<Receiver*> const& nodes, std::function<bool ()> const& done)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            for (Receiver* node : nodes)
                node->run(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    Zelk::Test::RecordingWriter m_log; // keeps the test output quiet
    Receiver m_spare{REVISION, new Zelk::Test::RecordingConnector, 7};
};

TEST_F(ReceiverEndToEndTest, NodeWithoutIdGetsOneSubscribesAndReceivesTheServersValues)
{
    std::thread::id const self = std::this_thread::get_id();
    {
        Receiver server(REVISION, SERVER);
        Receiver client(REVISION);
        // Publishing takes a registration on the sending node too.
        server.requestData(INT_ID, boost::function<void (int)>());
        server.requestData(FLOAT_ID, boost::function<void (float)>());
        server.requestData(VECTOR_ID, boost::function<void (std::vector<float> const&)>());

        // The client's first periodic housekeeping step asks the server for an id.
        auto clientId = [&] { return client.impl()->busConnector().ownNodeId(); };
        EXPECT_EQ(clientId(), NO_NODE_ID);
        Clock::shift(20);
        runWithHousekeeping(client);
        // The id is adopted on the receive thread before the change is logged there.
        ASSERT_TRUE(runUntil({&server, &client}, [&] {
            return clientId() == FIRST_ASSIGNED_ID && m_log.count("Changing node id to 31") > 0;
        }));
        EXPECT_EQ(m_log.count("Changing node id to 31"), 1);

        std::mutex mutex; // guards what the callbacks saw
        std::vector<int> ints;
        std::vector<float> floats;
        std::vector<float> vector;
        bool onCallerThread = true;
        auto seen = [&](auto& list, auto value) {
            std::lock_guard<std::mutex> lock(mutex);
            onCallerThread = onCallerThread && std::this_thread::get_id() == self;
            list.push_back(value);
        };
        float target = -1.0f;
        client.requestData(INT_ID, boost::function<void (int)>([&](int v) { seen(ints, v); }));
        client.requestData(FLOAT_ID, boost::function<void (float)>([&](float v) { seen(floats, v); }), &target);
        client.requestData(VECTOR_ID, boost::function<void (std::vector<float> const&)>(
                                          [&](std::vector<float> const& v) {
                                              std::lock_guard<std::mutex> lock(mutex);
                                              vector = v;
                                          }));

        server.sendData(INT_ID, 42);
        server.sendData(FLOAT_ID, 2.5f);
        server.sendData(VECTOR_ID, std::vector<float>{1.0f, 2.0f, 3.0f});
        bool const received = runUntil({&server, &client}, [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return ints.size() == 2 && floats.size() == 2 && vector.size() == 3;
        });
        ASSERT_TRUE(received);
        EXPECT_EQ(ints, (std::vector<int>{0, 42}));
        EXPECT_EQ(floats, (std::vector<float>{0.0f, 2.5f}));
        EXPECT_EQ(target, 2.5f);
        EXPECT_EQ(vector, (std::vector<float>{1.0f, 2.0f, 3.0f}));
        EXPECT_TRUE(onCallerThread);
    }
    EXPECT_EQ(m_log.count("Network shutdown finished"), 2);
}

// A node that runs modules: its overrides run on the transport's receive thread and
// touch members that its destructor destroys before ~Receiver runs.
class ModuleNode : public Receiver
{
public:
    ModuleNode(unsigned char id, std::atomic<int>& calls, std::atomic<int>& lateCalls)
        : Receiver(REVISION, id)
        , m_calls(calls)
        , m_lateCalls(lateCalls)
    {
    }

    ~ModuleNode() override
    {
        stop();
        m_stopped = true;
    }

    void handleMCS(unsigned short module, unsigned short mode) override
    {
        note();
        unsigned int const bit = module < 32 ? 1u << module : 0u;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mask = mode != 0 ? (m_mask | bit) : (m_mask & ~bit);
        m_commands.push_back(module);
    }

    unsigned int handleMIS() override
    {
        note();
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mask;
    }

private:
    void note()
    {
        ++m_calls;
        if (m_stopped)
            ++m_lateCalls;
    }

    std::atomic<int>& m_calls;
    std::atomic<int>& m_lateCalls;
    std::atomic<bool> m_stopped{false};
    std::mutex m_mutex; // guards m_mask and m_commands
    unsigned int m_mask = 0;
    std::vector<unsigned short> m_commands;
};

TEST_F(ReceiverEndToEndTest, NodeRunningModulesIsDestroyedWhileRequestsArrive)
{
    constexpr unsigned char MODULE_NODE = 40;
    constexpr unsigned char PEER = 50;
    std::atomic<int> calls{0};
    std::atomic<int> lateCalls{0};

    Receiver peer(REVISION, PEER);
    auto node = std::make_unique<ModuleNode>(MODULE_NODE, calls, lateCalls);
    node->run(false); // the overrides are called from the first run() on
    // The peer answers the node's identification requests, which makes it a client
    // whose module requests the node serves.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!node->impl()->busConnector().isClientActive(PEER) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(node->impl()->busConnector().isClientActive(PEER));

    std::atomic<bool> done{false};
    std::thread requester([&] {
        TarvexBusConnector& bus = peer.impl()->busConnector();
        can_Id_t const requestId(SERVICE_REQUEST_ID, BIT11);
        for (int i = 0; i < 20000 && !done; ++i) {
            bus.sendMIS(MODULE_NODE);
            bus.send(writeMCSNodeServiceRequest(MODULE_NODE, static_cast<unsigned short>(i % 32),
                                                static_cast<unsigned short>(i % 2), PEER, requestId));
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    while (calls < 40 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(calls, 40);

    // Requests keep arriving while the node goes.
    node.reset();
    EXPECT_EQ(m_log.count("Network shutdown finished"), 1);
    int const callsAtStop = calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done = true;
    requester.join();
    EXPECT_EQ(calls, callsAtStop);
    EXPECT_EQ(lateCalls, 0);
}

TEST_F(ReceiverEndToEndTest, StopShutsTheNetworkDownOnceAndLeavesTheReceiverUsable)
{
    {
        Receiver node(REVISION, 40);
        node.requestData(INT_ID, boost::function<void (int)>());
        node.stop();
        EXPECT_EQ(m_log.count("Network shutdown finished"), 1);
        node.stop();
        node.sendData(INT_ID, 1);
        node.requestData(FLOAT_ID, boost::function<void (float)>());
        runWithHousekeeping(node);
        EXPECT_EQ(m_log.count("Network shutdown finished"), 1);
    }
    EXPECT_EQ(m_log.count("Network shutdown finished"), 1);
}

TEST_F(ReceiverEndToEndTest, TransportSetUpErrorLeavesTheConstructor)
{
    EXPECT_THROW(Receiver(REVISION, NO_NODE_ID, "not-an-address"), boost::system::system_error);
}

} // namespace
} // namespace Zelk
