// Two Receivers on the real multicast transport, inside this test binary's private
// network namespace: the server (node 1) and a node that starts without an id.

#include "node/receiver.h"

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
#include "log/logwriter.h"
#include "node/receiverimpl.h"
#include "node/tarvexbusconnector.h"
#include "tests/support/recordingconnector.h"

namespace Zelk {
namespace {

constexpr unsigned char REVISION = 3;
constexpr unsigned char SERVER = 1;
constexpr unsigned char FIRST_ASSIGNED_ID = 31;

can_Id_t const INT_ID(1000, BIT11);
can_Id_t const FLOAT_ID(311, BIT11);
can_Id_t const VECTOR_ID(402, BIT29);

// Keeps what the drains hand it, so the test output stays quiet.
class QuietWriter : public LogWriter
{
public:
    void writeString(LogEntry const& entry) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(entry.message);
    }

    int count(std::string const& text)
    {
        writeEntries();
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (std::string const& message : m_messages)
            n += message == text ? 1 : 0;
        return n;
    }

private:
    std::mutex m_mutex; // guards m_messages
    std::vector<std::string> m_messages;
};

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

    QuietWriter m_log;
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
        EXPECT_EQ(clientId(), Receiver::NO_NODE_ID);
        Clock::shift(20);
        runWithHousekeeping(client);
        ASSERT_TRUE(runUntil({&server, &client}, [&] { return clientId() == FIRST_ASSIGNED_ID; }));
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

TEST_F(ReceiverEndToEndTest, TransportSetUpErrorLeavesTheConstructor)
{
    EXPECT_THROW(Receiver(REVISION, Receiver::NO_NODE_ID, "not-an-address"), boost::system::system_error);
}

} // namespace
} // namespace Zelk
