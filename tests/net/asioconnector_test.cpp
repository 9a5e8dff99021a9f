#include "net/asioconnector.h"

#include "tests/net/nettestsupport.h"
#include "tests/support/holdpoint.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace Zelk {
namespace testing {
namespace {

const std::string NON_CAN = "Non-CAN or corrupted CAN message received. If you are seeing a lot "
                            "of these messages this indicates a serious problem with your network.";
const std::string SHUTDOWN = "Network shutdown finished";

// One call of the listener: a single frame or a list.
struct Delivery
{
    bool single;
    std::vector<Bytes> frames;

    Bytes bytes() const
    {
        Bytes all;
        for (Bytes const& frame : frames)
            all.insert(all.end(), frame.begin(), frame.end());
        return all;
    }
};

// Records what the transport hands up; everything else is not its business here.
class RecordingListener : public BusConnector<can_t>
{
public:
    void send(can_t const&) override {}
    void send(std::vector<can_t> const&) override {}

    void receiveMessage(can_t const& frame) override { record({true, {bytesOf(frame)}}); }

    void receiveMessage(std::vector<can_t> const& frames) override
    {
        Delivery delivery{false, {}};
        for (can_t const& frame : frames)
            delivery.frames.push_back(bytesOf(frame));
        record(std::move(delivery));
    }

    // Waits for a delivery whose bytes are `marker`; returns everything delivered
    // before it and forgets it all. Fails the test on time-out.
    std::vector<Delivery> takeUntil(Bytes const& marker)
    {
        std::vector<Delivery> before;
        EXPECT_TRUE(tryTakeUntil(marker, PATIENCE, before)) << "marker datagram never arrived";
        return before;
    }

    // As takeUntil, for at most `patience`: false when the marker has not come, and then
    // nothing is taken. What came before the marker is appended to `before`.
    bool tryTakeUntil(Bytes const& marker, std::chrono::milliseconds patience, std::vector<Delivery>& before)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, patience, [&] {
            for (std::size_t i = 0; i < m_deliveries.size(); ++i) {
                if (m_deliveries[i].bytes() == marker) {
                    before.insert(before.end(), m_deliveries.begin(), m_deliveries.begin() + i);
                    m_deliveries.erase(m_deliveries.begin(), m_deliveries.begin() + i + 1);
                    return true;
                }
            }
            return false;
        });
    }

    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deliveries.size();
    }

private:
    void record(Delivery delivery)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_deliveries.push_back(std::move(delivery));
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex; // guards m_deliveries
    std::condition_variable m_changed;
    std::vector<Delivery> m_deliveries;
};

// Two records that no test sends otherwise, to tell "everything before it has been
// handled".
const Bytes MARKER = pattern(32, 99);

class ASIOConnectorTest : public PrivateNetworkTest
{
protected:
    std::unique_ptr<ASIOConnector> open()
    {
        return std::make_unique<ASIOConnector>(GROUP, PORT, PORT);
    }

    static void send(NetworkConnector<can_t>& connector, Bytes const& bytes)
    {
        connector.send(bytes.data(), bytes.size());
    }
};

TEST_F(ASIOConnectorTest, FramesOfOneDatagramReachTheListenerInOrder)
{
    LogCapture log;
    RecordingListener listener; // outlives the connector's threads
    auto connector = open();
    connector->setListener(&listener);
    // What this node sends reaches its own receiver (multicast loopback).
    const Bytes three = pattern(48, 5);
    send(*connector, three);
    send(*connector, MARKER);

    std::vector<Delivery> deliveries = listener.takeUntil(MARKER);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_FALSE(deliveries[0].single);
    ASSERT_EQ(deliveries[0].frames.size(), 3u);
    EXPECT_EQ(deliveries[0].bytes(), three);
    EXPECT_TRUE(log.entries().empty()) << log.dump();
}

struct DatagramCase
{
    std::size_t size;
    enum Kind { Single, List, Dropped } kind;
    std::size_t frames;
};

TEST_F(ASIOConnectorTest, DatagramsAreCutIntoFramesOrDroppedByTheirLength)
{
    const std::vector<DatagramCase> cases = {
        {16, DatagramCase::Single, 1},   {32, DatagramCase::List, 2},
        {0, DatagramCase::List, 0},      {1440, DatagramCase::List, 90},
        {1600, DatagramCase::List, 90},  {16 * 91, DatagramCase::List, 90},
        {24, DatagramCase::Dropped, 0},  {17, DatagramCase::Dropped, 0},
        {8, DatagramCase::Dropped, 0},   {1, DatagramCase::Dropped, 0},
    };
    LogCapture log;
    RecordingListener listener; // outlives the connector's threads
    auto connector = open();
    connector->setListener(&listener);
    Probe peer; // another node of the segment
    for (DatagramCase const& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes bytes = pattern(c.size, static_cast<unsigned>(c.size));
        peer.sendTo(GROUP, PORT, bytes);
        peer.sendTo(GROUP, PORT, MARKER);
        std::vector<Delivery> deliveries = listener.takeUntil(MARKER);
        if (c.kind == DatagramCase::Dropped) {
            EXPECT_TRUE(deliveries.empty());
            EXPECT_EQ(log.count(L_ERROR, NON_CAN), 1) << log.dump();
        } else {
            ASSERT_EQ(deliveries.size(), 1u);
            EXPECT_EQ(deliveries[0].single, c.kind == DatagramCase::Single);
            EXPECT_EQ(deliveries[0].frames.size(), c.frames);
            EXPECT_EQ(deliveries[0].bytes(), Bytes(bytes.begin(), bytes.begin() + 16 * c.frames));
            EXPECT_TRUE(log.entries().empty()) << log.dump();
        }
        log.drain();
    }
}

TEST_F(ASIOConnectorTest, EmptySendIsAnEmptyDatagram)
{
    RecordingListener listener; // outlives the connector's threads
    auto connector = open();
    connector->setListener(&listener);
    connector->send(nullptr, 0);
    send(*connector, MARKER);

    std::vector<Delivery> deliveries = listener.takeUntil(MARKER);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_FALSE(deliveries[0].single);
    EXPECT_TRUE(deliveries[0].frames.empty());
}

TEST_F(ASIOConnectorTest, WithoutAListenerDatagramsAreDroppedSilently)
{
    LogCapture log;
    RecordingListener listener; // outlives the connector's threads
    auto connector = open();
    Probe group; // sees what the connector's receiver sees
    group.bind(PORT).join();
    Bytes seen;

    auto sendIgnored = [&] {
        for (std::size_t size : {16ul, 17ul, 48ul})
            send(*connector, pattern(size));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(group.receive(seen));
        // The connector's receive thread takes them at the same time; give it ample room.
        std::this_thread::sleep_for(QUIET);
    };

    sendIgnored(); // before any listener
    connector->setListener(&listener);
    send(*connector, MARKER);
    EXPECT_TRUE(listener.takeUntil(MARKER).empty());

    connector->setListener(nullptr);
    sendIgnored(); // after the listener was taken away
    connector->setListener(&listener);
    send(*connector, MARKER);
    EXPECT_TRUE(listener.takeUntil(MARKER).empty());
    EXPECT_TRUE(log.entries().empty()) << log.dump();
}

TEST_F(ASIOConnectorTest, AddressTextThatIsNoIPAddressRaisesAndLeavesNothingRunning)
{
    const int threads = threadsBeforeTheTest();
    const int descriptors = openDescriptors();
    for (const char* text : {"localhost", "", "239.40.41", "239.40.41.42.1", "239.40.41.256",
                             "group", " 239.40.41.42"}) {
        SCOPED_TRACE(text);
        try {
            ASIOConnector connector(text, PORT, PORT);
            ADD_FAILURE() << "no exception";
        } catch (boost::system::system_error const& e) {
            EXPECT_EQ(e.code(), boost::asio::error::invalid_argument);
        }
    }
    EXPECT_TRUE(threadsBackTo(threads));
    EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(ASIOConnectorTest, SetUpFailuresRaiseAndLeaveNothingRunning)
{
    const int threads = threadsBeforeTheTest();
    const int descriptors = openDescriptors();

    EXPECT_THROW(ASIOConnector("ff02::1", PORT, PORT), std::bad_cast);
    EXPECT_THROW(ASIOConnector("::1", PORT, PORT), std::bad_cast);
    {
        Probe holder;
        holder.bind(PORT, false); // the port, held without reuse-address
        EXPECT_THROW(ASIOConnector(GROUP, PORT, PORT), boost::system::system_error);
    }
    if (canExhaustDescriptors()) {
        DescriptorsExhausted exhausted;
        EXPECT_THROW(ASIOConnector(GROUP, PORT, PORT), boost::system::system_error);
    }
    EXPECT_TRUE(threadsBackTo(threads));
    EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(ASIOConnectorTest, DestroyingAnIdleConnectorEndsBothThreadsAndLogsOnce)
{
    LogCapture log;
    const int threads = threadsBeforeTheTest();
    const int descriptors = openDescriptors();
    {
        auto connector = open();
        EXPECT_EQ(runningThreads(), threads + 2);
    }
    EXPECT_TRUE(threadsBackTo(threads));
    EXPECT_EQ(openDescriptors(), descriptors);
    ASSERT_EQ(log.entries().size(), 1u) << log.dump();
    EXPECT_EQ(log.count(L_INFO, SHUTDOWN), 1);
}

// Counts deliveries and answers some of them from the receive thread, as the node
// layer answers service requests; flags any call after the connector is gone.
class EchoingListener : public BusConnector<can_t>
{
public:
    static constexpr unsigned char REQUEST = 0xA1;
    static constexpr unsigned char ANSWER = 0xB2;

    void send(can_t const&) override {}
    void send(std::vector<can_t> const&) override {}

    void receiveMessage(can_t const& frame) override
    {
        if (gone.load())
            lateCalls.fetch_add(1);
        calls.fetch_add(1);
        Bytes bytes = bytesOf(frame);
        if (bytes[0] == REQUEST) {
            bytes[0] = ANSWER;
            connector.load()->send(bytes.data(), bytes.size());
        }
    }

    void receiveMessage(std::vector<can_t> const&) override
    {
        if (gone.load())
            lateCalls.fetch_add(1);
        calls.fetch_add(1);
    }

    std::atomic<NetworkConnector<can_t>*> connector{nullptr};
    std::atomic<bool> gone{false};
    std::atomic<int> calls{0};
    std::atomic<int> lateCalls{0};
};

TEST_F(ASIOConnectorTest, DestroyingWhileDatagramsKeepArrivingNeverCallsTheListenerAfterwards)
{
    LogCapture log;
    EchoingListener listener;
    auto connector = open();
    listener.connector = connector.get();
    connector->setListener(&listener);

    // Another node keeps sending, bounded in count and time.
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        Probe peer;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        Bytes request = pattern(16, 1);
        request[0] = EchoingListener::REQUEST;
        const Bytes pair = pattern(32, 2);
        for (int i = 0; i < 20000 && !stop.load() && std::chrono::steady_clock::now() < deadline;
             ++i) {
            peer.sendTo(GROUP, PORT, i % 2 ? pair : request);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });

    // Only a precondition: the flood is being handled when the connector goes. What
    // the test checks is that no call comes after the destructor has returned; under
    // ThreadSanitizer it is also the probe for the listener pointer and for sends from
    // the receive thread racing the destructor.
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (listener.calls.load() < 50 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(listener.calls.load(), 50);

    connector.reset();
    listener.gone = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // datagrams still arrive
    stop = true;
    flood.join();

    EXPECT_EQ(listener.lateCalls.load(), 0);
    EXPECT_EQ(log.count(L_INFO, SHUTDOWN), 1) << log.dump();
}

// Blocks the receive thread in its first call until the connector is being destroyed.
class BlockingListener : public BusConnector<can_t>
{
public:
    void send(can_t const&) override {}
    void send(std::vector<can_t> const&) override {}
    void receiveMessage(can_t const&) override { called(); }
    void receiveMessage(std::vector<can_t> const&) override { called(); }

    // Waits until the first call is inside.
    bool awaitInside() { return m_hold.awaitInside(); }

    void release() { m_hold.release(); }

    std::atomic<bool> gone{false};
    std::atomic<int> calls{0};
    std::atomic<int> lateCalls{0};

private:
    void called()
    {
        if (gone.load())
            lateCalls.fetch_add(1);
        if (calls.fetch_add(1) != 0)
            return;
        m_hold.here();
    }

    Zelk::Test::HoldPoint m_hold{PATIENCE};
};

TEST_F(ASIOConnectorTest, DatagramsTakenFromTheSocketBeforeDestructionAreNotHandedOn)
{
    constexpr int BURST = 40; // more than one read takes at once
    LogCapture log;
    BlockingListener listener;
    auto connector = open();
    connector->setListener(&listener);
    Probe peer;
    for (int i = 0; i < BURST; ++i)
        peer.sendTo(GROUP, PORT, pattern(16, static_cast<unsigned>(i)));
    ASSERT_TRUE(listener.awaitInside());

    // The receive thread is inside the first call, the rest of the burst queued behind
    // it. Destruction begins; the first call ends only once it has.
    const int socket = socketBoundTo(PORT);
    std::thread destroyer([&] { connector.reset(); });
    pollfd shut{socket, POLLRDHUP, 0};
    ::poll(&shut, 1, static_cast<int>(QUIET.count())); // a batched read's wake-up; else QUIET
    listener.release();
    destroyer.join();
    listener.gone = true;
    peer.sendTo(GROUP, PORT, pattern(16, 99));
    std::this_thread::sleep_for(QUIET);

    EXPECT_EQ(listener.calls.load(), 1);
    EXPECT_EQ(listener.lateCalls.load(), 0);
    EXPECT_EQ(log.count(L_INFO, SHUTDOWN), 1) << log.dump();
    EXPECT_EQ(log.entries().size(), 1u) << log.dump();
}

TEST_F(ASIOConnectorTest, WithoutMulticastRouteTheNodeFallsBackToLoopback)
{
    inFreshNetwork(Zelk::Test::NetworkLayout::NoMulticastRoute, [] {
        LogCapture log;
        RecordingListener listener;
        auto connector = std::make_unique<ASIOConnector>(GROUP, PORT, PORT);
        connector->setListener(&listener);
        EXPECT_EQ(log.countStartingWith(L_ERROR, "There is a serious network problem."), 1)
            << log.dump();

        // A burst from two threads, as at the start of a node that subscribes to many
        // identifiers: it outruns the send thread, so its first part goes to the
        // unreachable group before the first failure starts the fallback.
        constexpr unsigned BURST = 100; // per thread
        auto burst = [&](unsigned first) {
            for (unsigned i = first; i < first + BURST; ++i) {
                Bytes frame = pattern(16, i);
                frame[0] = 0xF0; // no other frame of this test starts so
                frame[1] = static_cast<unsigned char>(i);
                send(*connector, frame);
            }
        };
        std::thread other(burst, BURST);
        burst(0);
        other.join();
        ASSERT_TRUE(log.waitFor(
            L_WARN, "Network problems! Async send failed with: "
                        + boost::system::error_code(ENETUNREACH, boost::system::system_category())
                              .message()
                        + " Activating Fallback to loopback. Zelk will work only on the local "
                          "machine until network problem is fixed"))
            << log.dump();

        // Now through 127.0.0.1 to the node's own receiver, which is still bound; so did
        // the rest of the burst. The warning comes just before the fallback starts: sends
        // made in between still go to the group and are lost, so the frame and the
        // marker go again until both have come back.
        const Bytes frame = pattern(16, 2);
        std::vector<Delivery> deliveries;
        bool arrived = false;
        for (int attempt = 0; attempt < 25 && !arrived; ++attempt) {
            send(*connector, frame);
            send(*connector, MARKER);
            arrived = listener.tryTakeUntil(MARKER, std::chrono::milliseconds(200), deliveries) &&
                      !deliveries.empty() && deliveries.back().bytes() == frame;
        }
        ASSERT_TRUE(arrived) << "frame and marker never came back together";
        EXPECT_TRUE(deliveries.back().single);
        EXPECT_EQ(deliveries.back().bytes(), frame);
        deliveries.pop_back();
        for (Delivery const& delivery : deliveries)
            EXPECT_EQ(delivery.bytes()[0], 0xF0) << "only the burst came before";

        connector.reset();
        EXPECT_EQ(log.count(L_INFO, SHUTDOWN), 1) << log.dump();
        EXPECT_EQ(log.entries().size(), 3u) << log.dump(); // no Fail
    });
}

} // namespace
} // namespace testing
} // namespace Zelk
