#include "net/udpreceiver.h"

#include "tests/net/nettestsupport.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace Zelk {
namespace testing {
namespace {

// A receiver whose service runs on the test thread, so every callback runs there too.
struct Station
{
    explicit Station(const char* group = GROUP, unsigned short port = PORT)
        : receiver(std::make_unique<UDPReceiver>(
              [this](void* data, unsigned long bytes) {
                  auto const* p = static_cast<unsigned char const*>(data);
                  datagrams.emplace_back(p, p + bytes);
              },
              service, boost::asio::ip::address::from_string(group), portBits(port)))
    {
    }

    // Runs completions until `n` datagrams arrived in all; false on time-out.
    bool await(std::size_t n)
    {
        auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (datagrams.size() < n && std::chrono::steady_clock::now() < deadline)
            service.run_one_for(std::chrono::milliseconds(20));
        return datagrams.size() >= n;
    }

    boost::asio::io_service service;
    std::vector<Bytes> datagrams;
    std::unique_ptr<UDPReceiver> receiver;
};

using UDPReceiverTest = PrivateNetworkTest;

// Longest datagram the receiver takes, written out here rather than taken from it.
constexpr std::size_t RECEIVE_LIMIT = 1440;
// A port on which nothing listens in these tests.
constexpr unsigned short CLOSED_PORT = 50999;

// What a failed receive logs.
std::string receiveFailed(boost::system::error_code const& error)
{
    return "Async receive failed with: " + error.message()
           + ". This indicates a problem with the network stack or thread scheduler!";
}

// Behind the receiver's back, the kernel makes its pending receive fail: a connected UDP
// socket gets the port-unreachable answer to its own datagram as an error on its next
// receive. `fd` is the receiver's socket.
void connectToAClosedPort(int fd)
{
    ASSERT_GE(fd, 0);
    const sockaddr_in closed = socketAddress("127.0.0.1", CLOSED_PORT);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr const*>(&closed), sizeof closed), 0)
        << std::strerror(errno);
    ASSERT_EQ(::send(fd, "x", 1, 0), 1) << std::strerror(errno);
}

// Dissolves the connection again: from here on a pending receive would get what arrives
// at the port, unicast and multicast.
void dissolveConnection(int fd)
{
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ASSERT_EQ(::connect(fd, &unspecified, sizeof unspecified), 0) << std::strerror(errno);
}

TEST_F(UDPReceiverTest, HandsOnEveryDatagramCutToTheBuffer)
{
    LogCapture log;
    Station station;
    Probe sender;
    const std::vector<std::size_t> sizes = {16, 0, 1, 17, 32, 1439, 1440, 1441, 1600, 8000};
    for (std::size_t i = 0; i < sizes.size(); ++i)
        sender.sendTo(GROUP, PORT, pattern(sizes[i], static_cast<unsigned>(i)));

    ASSERT_TRUE(station.await(sizes.size()));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        Bytes expected = pattern(sizes[i], static_cast<unsigned>(i));
        expected.resize(std::min(sizes[i], RECEIVE_LIMIT));
        EXPECT_EQ(station.datagrams[i], expected) << "datagram of " << sizes[i] << " bytes";
    }
    EXPECT_TRUE(log.entries().empty()) << log.dump();
}

TEST_F(UDPReceiverTest, TwoReceiversOnOnePortBothGetEveryMulticastDatagram)
{
    Station first;
    Station second;
    Probe sender;
    for (unsigned i = 0; i < 3; ++i)
        sender.sendTo(GROUP, PORT, pattern(16, i));

    ASSERT_TRUE(first.await(3));
    ASSERT_TRUE(second.await(3));
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(first.datagrams[i], pattern(16, i));
        EXPECT_EQ(second.datagrams[i], pattern(16, i));
    }
}

TEST_F(UDPReceiverTest, NonMulticastGroupIsNotJoinedAndTakesDatagramsToThePort)
{
    LogCapture log;
    Station station("192.168.1.5");
    Probe sender;
    sender.sendTo("127.0.0.1", PORT, pattern(32));

    ASSERT_TRUE(station.await(1));
    EXPECT_EQ(station.datagrams[0], pattern(32));
    EXPECT_TRUE(log.entries().empty()) << log.dump();
}

TEST_F(UDPReceiverTest, FailedJoinIsLoggedOnceAndTheReceiverKeepsWorking)
{
    inFreshNetwork(Zelk::Test::NetworkLayout::NoMulticastRoute, [] {
        LogCapture log;
        {
            Station station;
            ASSERT_EQ(log.entries().size(), 1u) << log.dump();
            LogEntry const entry = log.entries()[0];
            EXPECT_EQ(entry.severity, L_ERROR);
            const std::string head = "There is a serious network problem. When I tried to join "
                                     " the multicast group 239.40.41.42 i got this error: ";
            const std::string tail =
                ". Until the network setup is fixed, Zelk will only work on the local machine.";
            ASSERT_GT(entry.message.size(), head.size() + tail.size()) << entry.message;
            EXPECT_EQ(entry.message.substr(0, head.size()), head);
            EXPECT_EQ(entry.message.substr(entry.message.size() - tail.size()), tail);
            const std::string reason =
                entry.message.substr(head.size(), entry.message.size() - head.size() - tail.size());
            EXPECT_NE(reason.find(std::strerror(ENODEV)), std::string::npos) << reason;

            Probe sender;
            sender.sendTo("127.0.0.1", PORT, pattern(48));
            ASSERT_TRUE(station.await(1));
            EXPECT_EQ(station.datagrams[0], pattern(48));
        }
        EXPECT_EQ(log.entries().size(), 1u) << log.dump();
    });
}

// The texts only: called by hand, beside a receive that is still pending. What a real
// error leaves behind is the next test's business.
TEST_F(UDPReceiverTest, ReceiveErrorsAreLoggedWithTheSystemText)
{
    LogCapture log;
    Station station;
    const boost::system::error_code aborted = boost::asio::error::operation_aborted;
    const boost::system::error_code refused = boost::asio::error::connection_refused;

    station.receiver->handle_receive_from(aborted, 0);
    station.receiver->handle_receive_from(refused, 0);

    EXPECT_EQ(log.count(L_INFO, "Async receive aborted with: " + aborted.message()
                                    + ". If you see this on shutdown, everything is okay."),
              1)
        << log.dump();
    EXPECT_EQ(log.count(L_ERROR, receiveFailed(refused)), 1) << log.dump();
    EXPECT_EQ(log.entries().size(), 2u);
    EXPECT_TRUE(station.datagrams.empty());
}

TEST_F(UDPReceiverTest, AfterAReceiveErrorNothingMoreIsDeliveredOrLogged)
{
    LogCapture log;
    Station station;
    Probe sender;
    sender.sendTo("127.0.0.1", PORT, pattern(16, 1));
    ASSERT_TRUE(station.await(1));

    const int fd = socketBoundTo(PORT);
    connectToAClosedPort(fd);
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (log.entries().empty() && std::chrono::steady_clock::now() < deadline)
        station.service.run_one_for(std::chrono::milliseconds(20));
    const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category());
    ASSERT_EQ(log.count(L_ERROR, receiveFailed(refused)), 1) << log.dump();

    dissolveConnection(fd);
    sender.sendTo("127.0.0.1", PORT, pattern(16, 2));
    sender.sendTo(GROUP, PORT, pattern(32, 3));
    station.service.restart();
    station.service.run_for(QUIET);
    EXPECT_EQ(station.datagrams.size(), 1u);
    EXPECT_EQ(log.entries().size(), 1u) << log.dump();
}

struct SetUpFailure
{
    const char* name;
    std::function<void()> arrange; // makes the next construction fail
    std::function<void()> undo;
    const char* group;
    bool badCast;
};

TEST_F(UDPReceiverTest, SetUpFailuresRaiseAndLeaveNoSocketOpen)
{
    std::unique_ptr<Probe> holder;
    std::unique_ptr<DescriptorsExhausted> exhausted;
    boost::asio::io_service service;
    {
        // Creates the service's reactor, so that a later socket is the only descriptor
        // that construction still needs.
        boost::asio::ip::udp::socket warm(service, boost::asio::ip::udp::v4());
    }
    const std::vector<SetUpFailure> cases = {
        {"IPv6 group", [] {}, [] {}, "ff02::1", true},
        {"IPv6 loopback", [] {}, [] {}, "::1", true},
        {"port held without reuse-address",
         [&] {
             holder = std::make_unique<Probe>();
             holder->bind(PORT, false);
         },
         [&] { holder.reset(); }, GROUP, false},
        {"no descriptor left",
         [&] { exhausted = std::make_unique<DescriptorsExhausted>(); },
         [&] { exhausted.reset(); }, GROUP, false},
    };
    for (SetUpFailure const& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "no descriptor left" && !canExhaustDescriptors())
            continue;
        const int descriptors = openDescriptors();
        c.arrange();
        bool badCast = false;
        bool systemError = false;
        try {
            UDPReceiver receiver([](void*, unsigned long) {}, service,
                                 boost::asio::ip::address::from_string(c.group), portBits(PORT));
        } catch (std::bad_cast const&) {
            badCast = true;
        } catch (boost::system::system_error const&) {
            systemError = true;
        }
        c.undo();
        const int after = openDescriptors();
        EXPECT_EQ(badCast, c.badCast);
        EXPECT_EQ(systemError, !c.badCast);
        EXPECT_EQ(after, descriptors);
    }
}


// ---- Both ways of reading, the service on a thread of its own ----------------------

// A receiver whose service runs on a thread of its own, as the connector's receive
// thread runs it; a batched receiver needs one, as it blocks in the socket.
class ThreadedStation
{
public:
    // `start` false: datagrams sent before start() queue in the socket.
    explicit ThreadedStation(UDPReceiver::Reading reading, bool start = true)
        : receiver(std::make_unique<UDPReceiver>(
              [this](void* data, unsigned long bytes) { record(data, bytes); }, service,
              boost::asio::ip::address::from_string(GROUP), portBits(PORT), reading))
    {
        if (start)
            this->start();
    }
    ~ThreadedStation() { stop(); }

    void start()
    {
        thread = std::thread([this] { service.run(); });
    }

    // What the connector's destructor does: no callback starts after this, and the
    // thread has returned.
    void stop()
    {
        if (!thread.joinable())
            return;
        work.reset();
        service.stop();
        receiver->stop();
        thread.join();
    }

    bool await(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, PATIENCE, [&] { return received.size() >= n; });
    }

    std::vector<Bytes> datagrams()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    // Runs inside the callback, after the datagram was recorded, with its number (0 first).
    std::function<void(std::size_t)> onDatagram = [](std::size_t) {};

    boost::asio::io_service service;
    std::unique_ptr<boost::asio::io_service::work> work =
        std::make_unique<boost::asio::io_service::work>(service);

private:
    void record(void* data, unsigned long bytes)
    {
        auto const* p = static_cast<unsigned char const*>(data);
        std::size_t number = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            number = received.size();
            received.emplace_back(p, p + bytes);
        }
        changed.notify_all();
        onDatagram(number);
    }

    std::mutex mutex; // guards received
    std::condition_variable changed;
    std::vector<Bytes> received;

public:
    std::unique_ptr<UDPReceiver> receiver; // after what its callback uses
    std::thread thread;
};

std::vector<UDPReceiver::Reading> readings()
{
    std::vector<UDPReceiver::Reading> all = {UDPReceiver::Reading::Asynchronous};
    if (UDPReceiver::BATCHED_READS_AVAILABLE)
        all.push_back(UDPReceiver::Reading::Batched);
    return all;
}

std::string readingName(::testing::TestParamInfo<UDPReceiver::Reading> const& info)
{
    return info.param == UDPReceiver::Reading::Batched ? "Batched" : "Asynchronous";
}

class UDPReceiverReadingTest : public PrivateNetworkTest,
                               public ::testing::WithParamInterface<UDPReceiver::Reading>
{
};

INSTANTIATE_TEST_SUITE_P(Readings, UDPReceiverReadingTest, ::testing::ValuesIn(readings()),
                         readingName);

// 16 bytes numbered `n` in their first two.
Bytes numbered(unsigned n)
{
    Bytes bytes = pattern(16, n);
    bytes[0] = static_cast<unsigned char>(n >> 8);
    bytes[1] = static_cast<unsigned char>(n);
    return bytes;
}

TEST_P(UDPReceiverReadingTest, QueuedAndLaterDatagramsArriveInOrderCutToTheBuffer)
{
    LogCapture log;
    ThreadedStation station(GetParam(), false);
    Probe sender;
    const std::vector<std::size_t> sizes = {16, 0, 1, 17, 32, 1439, 1440, 1441, 1600, 8000};
    std::vector<Bytes> expected;
    auto sendAll = [&](unsigned round) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const unsigned seed = round * 100 + static_cast<unsigned>(i);
            sender.sendTo(GROUP, PORT, pattern(sizes[i], seed));
            Bytes bytes = pattern(sizes[i], seed);
            bytes.resize(std::min(sizes[i], RECEIVE_LIMIT));
            expected.push_back(bytes);
        }
    };
    sendAll(0); // queued: a batched read takes them in one call
    station.start();
    ASSERT_TRUE(station.await(sizes.size()));
    sendAll(1); // one by one, as they come
    ASSERT_TRUE(station.await(2 * sizes.size()));

    EXPECT_EQ(station.datagrams(), expected);
    EXPECT_TRUE(log.entries().empty()) << log.dump();
}

TEST_P(UDPReceiverReadingTest, ABurstArrivesWholeAndInOrder)
{
    constexpr unsigned QUEUED = 100; // well within the socket's default buffer
    constexpr unsigned LATER = 400;
    ThreadedStation station(GetParam(), false);
    Probe sender;
    unsigned n = 0;
    for (; n < QUEUED; ++n)
        sender.sendTo(GROUP, PORT, numbered(n));
    station.start();
    for (; n < QUEUED + LATER; ++n) {
        sender.sendTo(GROUP, PORT, numbered(n));
        if (n % 50 == 0) { // keep within the buffer, however slow the reader
            ASSERT_TRUE(station.await(n - 49));
        }
    }
    ASSERT_TRUE(station.await(n));
    std::vector<Bytes> const datagrams = station.datagrams();
    ASSERT_EQ(datagrams.size(), n);
    for (unsigned i = 0; i < n; ++i)
        ASSERT_EQ(datagrams[i], numbered(i)) << "datagram " << i;
}

// AfterAReceiveErrorNothingMoreIsDeliveredOrLogged for batched reads, which need a
// thread of their own. (The reactor reads on that thread too, and changing the socket
// from here would race with it: the test above runs its service on the test thread.)
TEST_F(UDPReceiverTest, ABatchedReadLogsAReceiveErrorOnceAndEndsReceivingForGood)
{
    if (!UDPReceiver::BATCHED_READS_AVAILABLE)
        GTEST_SKIP() << "no batched reads on this system";
    LogCapture log;
    ThreadedStation station(UDPReceiver::Reading::Batched);
    Probe sender;
    sender.sendTo("127.0.0.1", PORT, pattern(16, 1));
    ASSERT_TRUE(station.await(1));

    const int fd = socketBoundTo(PORT);
    connectToAClosedPort(fd); // the blocked read fails
    const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category());
    ASSERT_TRUE(log.waitFor(L_ERROR, receiveFailed(refused))) << log.dump();

    dissolveConnection(fd);
    sender.sendTo("127.0.0.1", PORT, pattern(16, 2));
    sender.sendTo(GROUP, PORT, pattern(32, 3));
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(station.datagrams().size(), 1u);
    EXPECT_EQ(log.entries().size(), 1u) << log.dump();
    EXPECT_FALSE(station.service.stopped()) << "the thread stays, idle";
}

extern "C" void ignoreSignal(int) {}

TEST_P(UDPReceiverReadingTest, ASignalToTheReadingThreadIsNoReceiveError)
{
    // Without SA_RESTART a signal makes a blocked read fail with EINTR.
    struct sigaction action{};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction saved{};
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &saved), 0);

    LogCapture log;
    {
        ThreadedStation station(GetParam());
        Probe sender;
        for (unsigned i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // blocked again
            ASSERT_EQ(::pthread_kill(station.thread.native_handle(), SIGUSR2), 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sender.sendTo(GROUP, PORT, pattern(16, 4));
        ASSERT_TRUE(station.await(1));
        EXPECT_EQ(station.datagrams()[0], pattern(16, 4));
    }
    EXPECT_TRUE(log.entries().empty()) << log.dump();
    ::sigaction(SIGUSR2, &saved, nullptr);
}

TEST_P(UDPReceiverReadingTest, StopEndsAReadThatWaitsAndLogsNothing)
{
    LogCapture log;
    ThreadedStation station(GetParam());
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // waiting in the read
    const auto before = std::chrono::steady_clock::now();
    station.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, PATIENCE);
    EXPECT_TRUE(station.datagrams().empty());
    EXPECT_TRUE(log.entries().empty()) << log.dump();
}

TEST_P(UDPReceiverReadingTest, NoDatagramIsHandedOnOnceStopped)
{
    // Stopped while the callback of the first of a queued burst runs: the rest of the
    // burst, taken from the socket with it or not, never reaches the callback.
    constexpr unsigned QUEUED = 40;
    LogCapture log;
    ThreadedStation station(GetParam(), false);
    std::mutex mutex;
    std::condition_variable released;
    bool inside = false;
    bool stopped = false;
    station.onDatagram = [&](std::size_t number) {
        if (number != 0)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        released.notify_all();
        released.wait_for(lock, PATIENCE, [&] { return stopped; });
    };
    Probe sender;
    for (unsigned n = 0; n < QUEUED; ++n)
        sender.sendTo(GROUP, PORT, numbered(n));
    station.start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(released.wait_for(lock, PATIENCE, [&] { return inside; }));
    }
    station.receiver->stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
    }
    released.notify_all();
    sender.sendTo(GROUP, PORT, numbered(QUEUED));
    std::this_thread::sleep_for(QUIET);
    station.stop();

    EXPECT_EQ(station.datagrams(), std::vector<Bytes>{numbered(0)});
    EXPECT_TRUE(log.entries().empty()) << log.dump();
}

} // namespace
} // namespace testing
} // namespace Zelk
