#include "net/udpreceiver.h"

#include "tests/net/nettestsupport.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <memory>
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

// The descriptor of this process's IPv4 socket bound to `port`, or -1.
int socketBoundTo(unsigned short port)
{
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0
            && address.sin_family == AF_INET && ntohs(address.sin_port) == port)
            return fd;
    }
    return -1;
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
            LogEntry const& entry = log.entries()[0];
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
    EXPECT_EQ(log.count(L_ERROR,
                        "Async receive failed with: " + refused.message()
                            + ". This indicates a problem with the network stack or thread "
                              "scheduler!"),
              1)
        << log.dump();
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

    // Behind the receiver's back, the kernel makes its pending receive fail: a
    // connected UDP socket gets the port-unreachable answer to its own datagram as
    // an error on its next receive.
    const int fd = socketBoundTo(PORT);
    ASSERT_GE(fd, 0);
    const sockaddr_in closed = socketAddress("127.0.0.1", CLOSED_PORT);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr const*>(&closed), sizeof closed), 0)
        << std::strerror(errno);
    ASSERT_EQ(::send(fd, "x", 1, 0), 1) << std::strerror(errno);
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (log.entries().empty() && std::chrono::steady_clock::now() < deadline)
        station.service.run_one_for(std::chrono::milliseconds(20));
    const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category());
    ASSERT_EQ(log.count(L_ERROR, "Async receive failed with: " + refused.message()
                                     + ". This indicates a problem with the network stack or "
                                       "thread scheduler!"),
              1)
        << log.dump();

    // Dissolve the connection again: from here on a pending receive would get what
    // arrives at the port, unicast and multicast.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ASSERT_EQ(::connect(fd, &unspecified, sizeof unspecified), 0) << std::strerror(errno);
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

} // namespace
} // namespace testing
} // namespace Zelk
