#include "net/udpsender.h"

#include "tests/net/nettestsupport.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <memory>
#include <set>

namespace Zelk {
namespace testing {
namespace {

const std::string ACTIVATING = " Activating Fallback to loopback. Zelk will work only on the "
                               "local machine until network problem is fixed";
const std::string FAIL_TEXT = "Network doesn't work even in loopback fallback mode. This "
                              "indicates serious problems. Are all drivers installed correctly ?";
const std::string DEACTIVATING = "Deactivating loopback fallback.";
constexpr unsigned long LARGEST_PAYLOAD = 65507;

std::string sendFailedText(int error)
{
    return "Network problems! Async send failed with: "
           + boost::system::error_code(error, boost::system::system_category()).message()
           + ACTIVATING;
}

// A sender whose completions run on the test thread, whenever the test pumps them.
struct Station
{
    explicit Station(bool disableLoopback = false,
                     std::chrono::milliseconds period = UDPSender::FALLBACK_PERIOD)
        : work(service)
        , sender(std::make_unique<UDPSender>(service, boost::asio::ip::address::from_string(GROUP),
                                             portBits(PORT), disableLoopback, period))
    {
    }

    // Runs what is due now.
    void pump() { service.poll(); }

    // Runs completions until `done` holds; false on time-out.
    bool pumpUntil(std::function<bool()> const& done)
    {
        auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            service.run_one_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    void write(Bytes const& bytes) { sender->write(bytes.data(), bytes.size()); }

    boost::asio::io_service service;
    boost::asio::io_service::work work;
    std::unique_ptr<UDPSender> sender;
};

using UDPSenderTest = PrivateNetworkTest;

TEST_F(UDPSenderTest, FallbackConstants)
{
    EXPECT_EQ(UDPSender::FALLBACK_PERIOD, std::chrono::seconds(30));
    EXPECT_EQ(UDPSender::MAX_FALLBACK_ERRORS, 20);
}

TEST_F(UDPSenderTest, SendsEveryWriteAsOneDatagramOfItsOwnCopy)
{
    LogCapture log;
    Probe group;
    group.bind(PORT).join();
    Station station;
    for (std::size_t size : {16ul, 0ul, 48ul, 1440ul, 2000ul, LARGEST_PAYLOAD}) {
        SCOPED_TRACE(size);
        Bytes bytes = pattern(size, static_cast<unsigned>(size));
        const Bytes original = bytes;
        station.write(bytes);
        std::fill(bytes.begin(), bytes.end(), 0xEE); // the caller reuses its buffer at once
        station.pump();
        Bytes received;
        ASSERT_TRUE(group.receive(received));
        EXPECT_EQ(received, original);
    }
    station.pump();
    EXPECT_TRUE(log.entries().empty()) << log.dump();
}

TEST_F(UDPSenderTest, WritesFromTwoThreadsLeaveAsWholeSeparateDatagrams)
{
    constexpr unsigned PER_THREAD = 64;
    constexpr std::size_t SIZE = 32;
    Probe group;
    group.bind(PORT).join();
    Station station;
    std::thread completions([&] { station.service.run(); });

    std::set<Bytes> expected;
    for (unsigned i = 0; i < 2 * PER_THREAD; ++i)
        expected.insert(pattern(SIZE, i));
    auto writer = [&](unsigned first) {
        for (unsigned i = first; i < first + PER_THREAD; ++i) {
            const Bytes bytes = pattern(SIZE, i);
            station.sender->write(bytes.data(), bytes.size());
        }
    };
    std::thread a(writer, 0);
    std::thread b(writer, PER_THREAD);

    std::set<Bytes> received;
    Bytes datagram;
    while (received.size() < expected.size() && group.receive(datagram))
        EXPECT_TRUE(received.insert(datagram).second) << "datagram arrived twice";
    a.join();
    b.join();
    station.service.stop();
    completions.join();
    EXPECT_EQ(received, expected);
}

TEST_F(UDPSenderTest, OversizeSendsFailAndTheTwentyFirstFailureInThePeriodLogsFail)
{
    LogCapture log;
    Station station;
    const Bytes oversize(LARGEST_PAYLOAD + 1, 0x5A);
    station.write(oversize);
    station.pump();
    ASSERT_EQ(log.count(L_WARN, sendFailedText(EMSGSIZE)), 1) << log.dump();

    // The failure that started the fallback is not counted; these 20 are tolerated.
    for (int i = 0; i < UDPSender::MAX_FALLBACK_ERRORS; ++i)
        station.write(oversize);
    station.pump();
    EXPECT_EQ(log.entries().size(), 1u) << log.dump();

    station.write(oversize);
    station.pump();
    EXPECT_EQ(log.count(L_FAIL, FAIL_TEXT), 1) << log.dump();

    // With the count above the limit, a successful send reports again.
    station.write(pattern(16));
    station.pump();
    EXPECT_EQ(log.count(L_FAIL, FAIL_TEXT), 2) << log.dump();
    EXPECT_EQ(log.entries().size(), 3u) << log.dump();
}

TEST_F(UDPSenderTest, WrongByteCountStartsTheFallbackToLoopback)
{
    LogCapture log;
    Probe local; // bound to the port, not joined: sees only unicast
    local.bind(PORT);
    Station station;
    station.sender->handle_send_to(16, boost::system::error_code(), 8);
    EXPECT_EQ(log.count(L_WARN, "Network problems! Async send returned wrong number of bytes "
                                "written."
                                    + ACTIVATING),
              1)
        << log.dump();

    station.write(pattern(32, 9));
    station.pump();
    Bytes received;
    ASSERT_TRUE(local.receive(received));
    EXPECT_EQ(received, pattern(32, 9));

    // A failed timer wait keeps the fallback on.
    const boost::system::error_code cancelled = boost::asio::error::operation_aborted;
    station.sender->resetFallback(cancelled);
    EXPECT_EQ(log.count(L_ERROR, "Fallback timer failed: " + cancelled.message()), 1);
    station.write(pattern(16, 3));
    station.pump();
    ASSERT_TRUE(local.receive(received));
    EXPECT_EQ(received, pattern(16, 3));
    EXPECT_EQ(log.entries().size(), 2u) << log.dump();
}

TEST_F(UDPSenderTest, WithoutMulticastRouteSendsGoToLoopbackUntilThePeriodEnds)
{
    inFreshNetwork(Zelk::Test::NetworkLayout::NoMulticastRoute, [] {
        constexpr std::chrono::milliseconds PERIOD{300};
        LogCapture log;
        Probe local;
        local.bind(PORT);
        Station station(false, PERIOD);

        const auto started = std::chrono::steady_clock::now();
        station.write(pattern(16, 1)); // to the group: fails and starts the fallback
        station.pump();
        ASSERT_EQ(log.count(L_WARN, sendFailedText(ENETUNREACH)), 1) << log.dump();

        station.write(pattern(16, 2));
        station.pump();
        Bytes received;
        ASSERT_TRUE(local.receive(received));
        EXPECT_EQ(received, pattern(16, 2));

        ASSERT_TRUE(station.pumpUntil([&] { return log.count(L_INFO, DEACTIVATING) == 1; }))
            << log.dump();
        EXPECT_GE(std::chrono::steady_clock::now() - started, PERIOD);

        // Back to the group, which still fails: a new period with a new warning.
        station.write(pattern(16, 3));
        station.pump();
        EXPECT_EQ(log.count(L_WARN, sendFailedText(ENETUNREACH)), 2) << log.dump();
        EXPECT_FALSE(local.receive(received, QUIET));
        EXPECT_EQ(log.entries().size(), 3u) << log.dump();
    });
}

TEST_F(UDPSenderTest, DisabledLoopbackKeepsOwnMulticastFromLocalReceivers)
{
    // Over lo every multicast datagram comes back anyway; a veth link shows the option.
    inFreshNetwork(Zelk::Test::NetworkLayout::MulticastOverVeth, [] {
        Probe group;
        group.bind(PORT).join();
        Bytes received;
        for (bool disable : {true, false}) {
            SCOPED_TRACE(disable ? "loopback disabled" : "loopback on");
            Station station(disable);
            station.write(pattern(16, 7));
            station.pump();
            EXPECT_EQ(group.receive(received, disable ? QUIET : PATIENCE), !disable);
        }
    });
}

TEST_F(UDPSenderTest, SocketFailureRaisesFromTheConstructor)
{
    if (!canExhaustDescriptors())
        GTEST_SKIP() << "descriptors cannot run out under this sanitizer";
    boost::asio::io_service service;
    {
        boost::asio::ip::udp::socket warm(service, boost::asio::ip::udp::v4());
    }
    const int descriptors = openDescriptors();
    {
        DescriptorsExhausted exhausted;
        EXPECT_THROW(UDPSender(service, boost::asio::ip::address::from_string(GROUP),
                               portBits(PORT), false),
                     boost::system::system_error);
    }
    EXPECT_EQ(openDescriptors(), descriptors);
}

} // namespace
} // namespace testing
} // namespace Zelk
