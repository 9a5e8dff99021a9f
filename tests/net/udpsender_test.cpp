#include "net/udpsender.h"

#include "tests/net/nettestsupport.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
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
// Failed loopback sends tolerated in one fallback period; written out here, not
// taken from the sender, so that a changed limit shows.
constexpr int TOLERATED_FAILURES = 20;

boost::asio::ip::udp::endpoint groupEndpoint()
{
    return {boost::asio::ip::address::from_string(GROUP), PORT};
}

// The completion of a send to 127.0.0.1 that the system refused. Runs on the thread
// that runs the sender's service.
void failLoopbackSend(UDPSender& sender)
{
    const boost::system::error_code noBuffers(ENOBUFS, boost::system::system_category());
    sender.handle_send_to({boost::asio::ip::address_v4::loopback(), PORT}, 16, noBuffers, 0);
}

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

    // While another thread runs the service: waits until every completion queued so
    // far has run (the service runs them in order on that one thread).
    bool settle()
    {
        auto settled = std::make_shared<std::promise<void>>();
        std::future<void> done = settled->get_future();
        boost::asio::post(service, [settled] { settled->set_value(); });
        return done.wait_for(PATIENCE) == std::future_status::ready;
    }

    boost::asio::io_service service;
    boost::asio::io_service::work work;
    std::unique_ptr<UDPSender> sender;
};

// Runs a station's completions on a thread of its own, as the send thread does,
// while it lives.
class CompletionThread
{
public:
    explicit CompletionThread(Station& station)
        : m_station(station), m_thread([&station] { station.service.run(); })
    {
    }
    ~CompletionThread()
    {
        m_station.service.stop();
        m_thread.join();
    }
    CompletionThread(CompletionThread const&) = delete;
    CompletionThread& operator=(CompletionThread const&) = delete;

private:
    Station& m_station;
    std::thread m_thread;
};

// Keeps the calling thread, and the threads it starts from now on, on the CPU it runs
// on. The kernel hands a multicast datagram looped back to this machine to the network
// stack of the CPU that sent it; when that CPU's stack falls behind on a loaded machine,
// a datagram sent later from another CPU can reach a local socket first. On one CPU
// the order that arrives is the order the sends were made in.
bool stayOnThisCpu()
{
    const int cpu = ::sched_getcpu();
    if (cpu < 0)
        return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

// A datagram of `size` bytes that carries `n` in its first two bytes.
Bytes numbered(unsigned n, std::size_t size = 32)
{
    Bytes bytes = pattern(size, n);
    bytes[0] = static_cast<unsigned char>(n);
    bytes[1] = static_cast<unsigned char>(n >> 8);
    return bytes;
}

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
    CompletionThread completions(station);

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
    EXPECT_EQ(received, expected);
}

// Sends that find the socket's buffer full are left to the send thread; writes after
// them queue behind them, and once they have left, writes go out at once again. Every
// writer's datagrams arrive whole and in its order, each with the bytes it had when it
// was written (the writers overwrite one buffer), whether a pause let the queue drain
// before the next burst or not. The writers and the send thread share one CPU, so that
// the order seen is the sender's, not the kernel's (see stayOnThisCpu); they still
// preempt each other anywhere.
TEST_F(UDPSenderTest, DatagramsKeepTheirOrderAndBytesWhenTheSendBufferFills)
{
    inFreshNetwork(Zelk::Test::NetworkLayout::MulticastOverThrottledLoopback, [] {
        ASSERT_TRUE(stayOnThisCpu()) << std::strerror(errno);
        constexpr std::size_t SIZE = 1400;
        constexpr unsigned BURST = 300;  // per burst and all writers: twice what the buffer holds
        constexpr unsigned BURSTS = 4;
        // Long enough for lo to pass a whole burst.
        constexpr auto DRAINED = std::chrono::milliseconds(1000 * BURST * SIZE / Zelk::Test::THROTTLED_LOOPBACK_RATE + 100);
        struct Case
        {
            const char* name;
            unsigned writers;
        };
        // A datagram the kernel drops on a loaded machine leaves a gap in a writer's
        // numbers; a datagram out of its writer's order, a changed byte or a log line
        // fails at once. A case with gaps (and nothing else wrong) runs again, a few times.
        constexpr unsigned ATTEMPTS = 3;
        for (Case const& c : {Case{"one writer", 1}, Case{"two writers at once", 2}}) {
            SCOPED_TRACE(c.name);
            unsigned lost = 0;
            for (unsigned attempt = 0; attempt < ATTEMPTS && (attempt == 0 || lost > 0); ++attempt) {
                LogCapture log;
                Probe group;
                // Room for every datagram of the test: a reader that a loaded machine (or
                // a sanitizer) holds up for a while must not lose any.
                group.receiveBuffer(BURSTS * BURST * 4096).bind(PORT).join();
                Station station;
                CompletionThread completions(station);

                // Datagram n of writer w: numbered(n) with w and the attempt in its third
                // byte, so that a late datagram of an earlier attempt is told apart.
                auto tag = [attempt](unsigned w) { return static_cast<unsigned char>(w + 16 * attempt); };
                auto datagram = [&tag](unsigned w, unsigned n) {
                    Bytes bytes = numbered(n, SIZE);
                    bytes[2] = tag(w);
                    return bytes;
                };
                const unsigned perWriter = BURSTS * BURST / c.writers;
                auto writer = [&](unsigned w) {
                    Bytes buffer;
                    for (unsigned n = 0; n < perWriter; ++n) {
                        buffer = datagram(w, n);
                        station.sender->write(buffer.data(), buffer.size());
                        std::fill(buffer.begin(), buffer.end(), 0xEE);
                        // Bursts 1 and 3 start after the queue drained, burst 2 behind it.
                        const unsigned burst = (n + 1) * c.writers / BURST;
                        if ((n + 1) * c.writers % BURST == 0 && burst % 2 == 1)
                            std::this_thread::sleep_for(DRAINED);
                    }
                };
                std::vector<std::thread> writers;
                for (unsigned w = 0; w < c.writers; ++w)
                    writers.emplace_back(writer, w);

                std::vector<unsigned> next(c.writers, 0);
                Bytes received;
                bool wrong = false;
                lost = 0;
                auto accounted = [&] {
                    unsigned sum = 0;
                    for (unsigned n : next)
                        sum += n;
                    return sum;
                };
                while (accounted() < BURSTS * BURST && group.receive(received)) {
                    if (received.size() > 2 && received[2] / 16 < attempt)
                        continue; // an earlier attempt's
                    const unsigned w = received.size() > 2 ? received[2] - 16 * attempt : c.writers;
                    // A failure ends the loop, not the test: the writers are joined below.
                    if (w >= c.writers) {
                        ADD_FAILURE() << "a datagram of no writer";
                        wrong = true;
                        break;
                    }
                    const unsigned number = received[0] | received[1] << 8;
                    if (number < next[w] || number >= perWriter || received != datagram(w, number)) {
                        ADD_FAILURE() << "writer " << w << ", datagram " << next[w] << ": got number " << number
                                      << ", " << received.size() << " bytes";
                        wrong = true;
                        break;
                    }
                    lost += number - next[w];
                    next[w] = number + 1;
                }
                for (std::thread& t : writers)
                    t.join();
                if (wrong)
                    return;
                lost += BURSTS * BURST - accounted();
                ASSERT_TRUE(station.settle());
                EXPECT_TRUE(log.entries().empty()) << log.dump();
                if (lost > 0)
                    std::printf("%s, attempt %u: %u datagrams lost on the way\n", c.name, attempt + 1, lost);
            }
            EXPECT_EQ(lost, 0u) << "datagrams lost in each of " << ATTEMPTS << " attempts";
        }
    });
}

TEST_F(UDPSenderTest, FailedLoopbackSendsInTheFallbackCountUntilThePeriodEnds)
{
    constexpr std::chrono::milliseconds PERIOD{1000};
    LogCapture log;
    Station station(false, PERIOD);
    const boost::system::error_code unreachable(ENETUNREACH, boost::system::system_category());
    station.sender->handle_send_to(groupEndpoint(), 16, unreachable, 0);
    ASSERT_EQ(log.count(L_WARN, sendFailedText(ENETUNREACH)), 1) << log.dump();

    // The failure that started the fallback is not counted; these 20 are tolerated.
    for (int i = 0; i < TOLERATED_FAILURES; ++i)
        failLoopbackSend(*station.sender);
    station.pump();
    EXPECT_EQ(log.entries().size(), 1u) << log.dump();

    // A send to the group that was under way when the fallback started: its failure
    // neither counts nor starts another fallback.
    station.sender->handle_send_to(groupEndpoint(), 16, unreachable, 0);
    EXPECT_EQ(log.entries().size(), 1u) << log.dump();

    failLoopbackSend(*station.sender);
    EXPECT_EQ(log.count(L_FAIL, FAIL_TEXT), 1) << log.dump();

    // With the count above the limit every completion reports again: a successful
    // send, a failed one to the group and a 22nd failure.
    station.write(pattern(16));
    station.pump();
    station.sender->handle_send_to(groupEndpoint(), 16, unreachable, 0);
    failLoopbackSend(*station.sender);
    EXPECT_EQ(log.count(L_FAIL, FAIL_TEXT), 4) << log.dump();
    EXPECT_EQ(log.entries().size(), 5u) << log.dump();

    // The period ends with the count: a good send afterwards reports nothing.
    ASSERT_TRUE(station.pumpUntil([&] { return log.count(L_INFO, DEACTIVATING) == 1; }))
        << log.dump();
    station.write(pattern(16));
    station.pump();
    EXPECT_EQ(log.entries().size(), 6u) << log.dump();
    EXPECT_EQ(log.entries().back().message, DEACTIVATING) << log.dump();
}

// A block too large for one UDP datagram is its sender's mistake, not a sign of a broken
// network: one Error line with its size, in the normal state and during a fallback, also
// after more of them than a fallback period tolerates failures; sending goes on.
TEST_F(UDPSenderTest, DatagramTooLargeForUdpIsAnErrorNotANetworkFailure)
{
    struct Block
    {
        std::size_t size;
        const char* error;
    };
    const Block blocks[] = {
        {LARGEST_PAYLOAD + 1, "Datagram of 65508 bytes not sent: too large for one UDP datagram"},
        {80000, "Datagram of 80000 bytes not sent: too large for one UDP datagram"},
    };
    constexpr int ROUNDS = TOLERATED_FAILURES + 5;
    const boost::system::error_code unreachable(ENETUNREACH, boost::system::system_category());
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "during a fallback" : "normal");
        LogCapture log;
        Probe group; // joined and bound to the port: sees what goes to either destination
        group.bind(PORT).join();
        Station station;
        if (fallback)
            station.sender->handle_send_to(groupEndpoint(), 16, unreachable, 0);
        const std::size_t before = log.entries().size();

        for (int i = 0; i < ROUNDS; ++i)
            for (Block const& block : blocks)
                station.write(Bytes(block.size, 0x5A));
        // A system that takes smaller datagrams reports the size in the completion.
        station.sender->handle_send_to(groupEndpoint(), 9232, boost::asio::error::message_size, 0);
        station.pump();
        for (Block const& block : blocks)
            EXPECT_EQ(log.count(L_ERROR, block.error), ROUNDS) << log.dump();
        EXPECT_EQ(log.count(L_ERROR, "Datagram of 9232 bytes not sent: too large for one UDP datagram"), 1)
            << log.dump();
        EXPECT_EQ(log.entries().size(), before + 2 * ROUNDS + 1) << log.dump();

        station.write(pattern(16, 4));
        station.pump();
        Bytes received;
        ASSERT_TRUE(group.receive(received));
        EXPECT_EQ(received, pattern(16, 4));
        EXPECT_EQ(log.countStartingWith(L_WARN, ""), fallback ? 1 : 0) << log.dump();
        EXPECT_EQ(log.count(L_FAIL, FAIL_TEXT), 0) << log.dump();
    }
}

TEST_F(UDPSenderTest, BurstWithoutMulticastRouteCountsOnlyFailedLoopbackSends)
{
    inFreshNetwork(Zelk::Test::NetworkLayout::NoMulticastRoute, [] {
        constexpr unsigned EARLY = 100; // per thread, before any completion runs
        constexpr unsigned LATE = 50;   // per thread, while completions run
        LogCapture log;
        Probe local; // bound to the port, not joined: sees what goes to 127.0.0.1
        local.bind(PORT);
        Station station;

        // Two threads write a burst that outruns the send thread, as a node does that
        // subscribes to many identifiers at start: all of the first part goes to the
        // unreachable group before the first failure starts the fallback.
        auto burst = [&](unsigned first, unsigned count) {
            auto writer = [&](unsigned from) {
                for (unsigned i = from; i < from + count; ++i)
                    station.write(numbered(i));
            };
            std::thread a(writer, first);
            std::thread b(writer, first + count);
            a.join();
            b.join();
        };
        burst(0, EARLY);
        CompletionThread completions(station);
        burst(2 * EARLY, LATE);
        ASSERT_TRUE(station.settle());

        const Bytes marker = numbered(0, 48);
        station.write(marker); // the fallback is on now
        std::set<Bytes> late;
        for (unsigned i = 2 * EARLY; i < 2 * (EARLY + LATE); ++i)
            late.insert(numbered(i));
        Bytes received;
        bool markerSeen = false;
        while (!markerSeen && local.receive(received)) {
            markerSeen = received == marker;
            EXPECT_TRUE(markerSeen || late.erase(received) == 1) << "unexpected datagram";
        }
        EXPECT_TRUE(markerSeen);
        ASSERT_TRUE(station.settle());
        EXPECT_EQ(log.count(L_WARN, sendFailedText(ENETUNREACH)), 1) << log.dump();
        EXPECT_EQ(log.entries().size(), 1u) << log.dump();

        // Failed sends to 127.0.0.1 still count: 20 are tolerated, the 21st fails.
        auto failLoopback = [&station] {
            boost::asio::post(station.service, [&station] { failLoopbackSend(*station.sender); });
        };
        for (int i = 0; i < TOLERATED_FAILURES; ++i)
            failLoopback();
        ASSERT_TRUE(station.settle());
        EXPECT_EQ(log.entries().size(), 1u) << log.dump();
        failLoopback();
        ASSERT_TRUE(station.settle());
        EXPECT_EQ(log.count(L_FAIL, FAIL_TEXT), 1) << log.dump();
        EXPECT_EQ(log.entries().size(), 2u) << log.dump();
    });
}

TEST_F(UDPSenderTest, WrongByteCountStartsTheFallbackToLoopback)
{
    LogCapture log;
    Probe local; // bound to the port, not joined: sees only unicast
    local.bind(PORT);
    Station station;
    station.sender->handle_send_to(groupEndpoint(), 16, boost::system::error_code(), 8);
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
