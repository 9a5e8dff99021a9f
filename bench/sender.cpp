// Sends from C++: the library's Receiver::sendData(id, float) against a raw sendto on a
// socket set up like the library's sending socket (unbound UDP socket, default options,
// to group:50707), one of them per run.
//
//   bench_send --mode tarvex|raw|raw-node --count N [--seconds S] --out FILE
//       rate: N sends back to back (at most S seconds); wall time, CPU of the process
//       (every thread, including what the sends leave to other threads, measured after
//       a short drain) and CPU of each thread.
//   bench_send --latency --mode tarvex|raw|raw-node --count N --rate R --out FILE
//       one-way latency: N sends at R per second, each stamped just before the send
//       call; a thread of this process reads the group on a socket of its own (set up
//       like the node's, blocking reads) and stamps each arrival.
//
// raw-node: the raw sendto while a library node lives in the same process, idle: its
// receive socket is in the group too and its receive thread takes every datagram, as
// it does when the library sends. It tells the library's send path apart from what
// its receiving side costs.
//
// The frames carry the float identifier 311 from node 2. The library's node has id 2
// too and has subscribed the identifier (it sends only what it subscribed).
//
// The binary has its own sendto and sendmsg, which note when the calling thread enters
// the system call and then call the C library's: the latency run splits each send into
// the time before the system call and the time from there to the arrival.

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/benchstream.h"
#include "bench/privatenetworkcheck.h"
#include "bench/programsupport.h"
#include "node/receiver.h"

using namespace Zelk;
using namespace Zelk::Bench;

namespace {

// When this thread last entered sendto or sendmsg (0: not since it was cleared).
thread_local std::int64_t sendEntryNs = 0;

template <typename Function>
Function nextSymbol(char const* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" ssize_t sendto(int fd, void const* data, size_t size, int flags, sockaddr const* to, socklen_t length)
{
    using Function = ssize_t (*)(int, void const*, size_t, int, sockaddr const*, socklen_t);
    static Function const next = nextSymbol<Function>("sendto");
    sendEntryNs = monotonicNs();
    return next(fd, data, size, flags, to, length);
}

extern "C" ssize_t sendmsg(int fd, msghdr const* message, int flags)
{
    using Function = ssize_t (*)(int, msghdr const*, int);
    static Function const next = nextSymbol<Function>("sendmsg");
    sendEntryNs = monotonicNs();
    return next(fd, message, flags);
}

namespace {

constexpr unsigned char MIN_CONFIG_REVISION = 0;
constexpr int WARM_UP_PASSES = 40;
constexpr double MAX_COUNT = 5e6;
constexpr double MAX_SECONDS = 30;
can_Id_t const SEND_ID(311, BIT11);
constexpr char const* GROUP = "239.40.41.42";
constexpr unsigned short PORT = 50707;
// Time the sends may leave for other threads of the process before the CPU is read.
constexpr auto DRAIN = std::chrono::milliseconds(200);
// Looks at the clock every this many sends of the rate loop.
constexpr std::uint64_t CLOCK_EVERY = 256;
// How long the reader of the latency run waits for the last datagrams.
constexpr int READ_TIMEOUT_MS = 200;

sockaddr_in groupAddress()
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(PORT);
    to.sin_addr.s_addr = ::inet_addr(GROUP);
    return to;
}

// One way of sending the value `value` of the identifier.
class Sender
{
public:
    virtual ~Sender() = default;
    virtual void send(float value) = 0;
};

// Through the library: a node with id 2 on the real transport.
class TarvexSender : public Sender
{
public:
    TarvexSender() : m_receiver(MIN_CONFIG_REVISION, BENCH_SENDER_NODE, GROUP)
    {
        m_receiver.requestData(SEND_ID, &m_target);
        for (int i = 0; i < WARM_UP_PASSES; ++i)
            m_receiver.run(true);
    }
    ~TarvexSender() override { m_receiver.run(true); }
    void send(float value) override { m_receiver.sendData(SEND_ID, value); }

private:
    float m_target = 0;
    Receiver m_receiver;
};

// A raw sendto of the same frame on a socket like the library's.
class RawSender : public Sender
{
public:
    RawSender() : m_fd(::socket(AF_INET, SOCK_DGRAM, 0)), m_to(groupAddress())
    {
        if (m_fd < 0)
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    ~RawSender() override { ::close(m_fd); }
    void send(float value) override
    {
        can_t const frame = writeToCan(SEND_ID, value, ++m_code, BENCH_SENDER_NODE);
        ::sendto(m_fd, &frame, sizeof frame, 0, reinterpret_cast<sockaddr const*>(&m_to), sizeof m_to);
    }

private:
    int m_fd;
    sockaddr_in m_to;
    unsigned char m_code = 0;
};

// The raw sendto beside an idle library node.
class RawBesideNodeSender : public RawSender
{
private:
    TarvexSender m_node;
};

std::unique_ptr<Sender> makeSender(std::string const& mode)
{
    if (mode == "tarvex")
        return std::make_unique<TarvexSender>();
    if (mode == "raw")
        return std::make_unique<RawSender>();
    if (mode == "raw-node")
        return std::make_unique<RawBesideNodeSender>();
    throw std::invalid_argument("--mode is tarvex, raw or raw-node");
}

std::string jsonList(std::vector<std::int64_t> const& values)
{
    std::ostringstream out;
    out << "[";
    for (std::size_t i = 0; i < values.size(); ++i)
        out << (i ? ", " : "") << values[i];
    out << "]";
    return out.str();
}

std::string rateRun(Sender& sender, std::uint64_t count, double seconds)
{
    std::vector<std::int64_t> const threadsBefore = threadCpuNs();
    std::int64_t const cpuBefore = processCpuNs();
    std::int64_t const start = monotonicNs();
    std::int64_t const deadline = start + static_cast<std::int64_t>(seconds * 1e9);
    std::uint64_t sent = 0;
    while (sent < count) {
        sender.send(static_cast<float>(sent));
        if (++sent % CLOCK_EVERY == 0 && monotonicNs() >= deadline)
            break;
    }
    std::int64_t const end = monotonicNs();
    std::int64_t const cpuLoop = processCpuNs();
    std::this_thread::sleep_for(DRAIN);
    std::int64_t const cpuDrained = processCpuNs();
    std::vector<std::int64_t> threads = threadCpuNs();
    for (std::size_t i = 0; i < threads.size() && i < threadsBefore.size(); ++i)
        threads[i] -= threadsBefore[i];
    std::ostringstream out;
    out << "{\"sends\": " << sent << ", \"seconds\": " << static_cast<double>(end - start) / 1e9
        << ", \"cpu_loop_ns\": " << cpuLoop - cpuBefore << ", \"cpu_ns\": " << cpuDrained - cpuBefore
        << ", \"thread_cpu_ns\": " << jsonList(threads) << "}\n";
    return out.str();
}

// A blocking reader on a socket set up like the node's; notes the arrival time of the
// frame whose value is n at arrivals[n].
class LatencyReader
{
public:
    explicit LatencyReader(std::size_t count) : m_arrivals(count, -1)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        int const on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(PORT);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = ::inet_addr(GROUP);
        membership.imr_interface.s_addr = htonl(INADDR_ANY);
        timeval timeout{0, READ_TIMEOUT_MS * 1000};
        if (m_fd < 0 || ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
            throw std::runtime_error(std::string("reader socket: ") + std::strerror(errno));
        m_thread = std::thread([this] { read(); });
    }
    ~LatencyReader()
    {
        finish();
        ::close(m_fd);
    }
    // Stops the reading thread (within the read time-out); the arrivals stay.
    void finish()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    std::vector<std::int64_t> const& arrivals() const { return m_arrivals; }

private:
    void read()
    {
        alignas(16) char buffer[1440];
        while (!m_stop.load()) {
            ssize_t const got = ::recv(m_fd, buffer, sizeof buffer, 0);
            std::int64_t const now = monotonicNs();
            if (got != static_cast<ssize_t>(sizeof(can_t)))
                continue;
            can_t frame;
            std::memcpy(&frame, buffer, sizeof frame);
            if (!(frame.canId == SEND_ID) || frame.msg.aero.nodeId != BENCH_SENDER_NODE ||
                getASDataTypeFromCan(frame) != AS_FLOAT)
                continue;
            auto const n = static_cast<std::int64_t>(getFloatFromCan(frame));
            if (n >= 0 && static_cast<std::size_t>(n) < m_arrivals.size() && m_arrivals[n] < 0)
                m_arrivals[n] = now;
        }
    }

    int m_fd = -1;
    std::vector<std::int64_t> m_arrivals;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::int64_t percentile(std::vector<std::int64_t> const& ordered, double p)
{
    if (ordered.empty())
        return -1;
    auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(ordered.size()) + 0.5);
    index = std::min(ordered.size() - 1, index == 0 ? 0 : index - 1);
    return ordered[index];
}

std::string latencyRun(Sender& sender, std::uint64_t count, double rate)
{
    LatencyReader reader(count);
    std::vector<std::int64_t> sendTimes(count, 0);
    std::vector<std::int64_t> entryTimes(count, 0);
    double const intervalNs = 1e9 / rate;
    std::int64_t const start = monotonicNs() + 1000000;
    for (std::uint64_t i = 0; i < count; ++i) {
        waitUntil(start + static_cast<std::int64_t>(static_cast<double>(i) * intervalNs));
        sendEntryNs = 0;
        sendTimes[i] = monotonicNs();
        sender.send(static_cast<float>(i));
        entryTimes[i] = sendEntryNs;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(READ_TIMEOUT_MS));
    reader.finish();
    std::vector<std::int64_t> latencies;
    std::vector<std::int64_t> beforeCall;
    std::vector<std::int64_t> fromCall;
    std::uint64_t elsewhere = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (reader.arrivals()[i] < 0)
            continue;
        latencies.push_back(reader.arrivals()[i] - sendTimes[i]);
        if (entryTimes[i] == 0) {
            ++elsewhere;
            continue;
        }
        beforeCall.push_back(entryTimes[i] - sendTimes[i]);
        fromCall.push_back(reader.arrivals()[i] - entryTimes[i]);
    }
    for (auto* series : {&latencies, &beforeCall, &fromCall})
        std::sort(series->begin(), series->end());
    std::ostringstream out;
    out << "{\"sends\": " << count << ", \"received\": " << latencies.size()
        << ", \"median_ns\": " << percentile(latencies, 50) << ", \"p99_ns\": " << percentile(latencies, 99)
        << ", \"min_ns\": " << (latencies.empty() ? -1 : latencies.front())
        << ", \"to_system_call_median_ns\": " << percentile(beforeCall, 50)
        << ", \"to_system_call_p99_ns\": " << percentile(beforeCall, 99)
        << ", \"from_system_call_median_ns\": " << percentile(fromCall, 50)
        << ", \"from_system_call_p99_ns\": " << percentile(fromCall, 99)
        << ", \"system_call_on_other_thread\": " << elsewhere << "}\n";
    return out.str();
}

} // namespace

int main(int argc, char** argv)
{
    requireOnlyLoopback("bench_send");
    auto const options = parseOptions(argc, argv);
    std::string const out = option(options, "out", "");
    double const count = numberOption(options, "count", 0);
    double const seconds = numberOption(options, "seconds", 5);
    double const rate = numberOption(options, "rate", 1000);
    bool const latency = options.count("latency") != 0;
    if (out.empty() || count <= 0 || count > MAX_COUNT || seconds <= 0 || seconds > MAX_SECONDS || rate <= 0 ||
        (latency && count / rate > MAX_SECONDS)) {
        std::cerr << "usage: bench_send [--latency] --mode tarvex|raw --count N (at most 5e6) [--seconds S] "
                     "[--rate R] --out FILE (at most 30 s)"
                  << std::endl;
        return 2;
    }
    std::string result;
    try {
        std::unique_ptr<Sender> sender = makeSender(option(options, "mode", ""));
        auto const n = static_cast<std::uint64_t>(count);
        result = latency ? latencyRun(*sender, n, rate) : rateRun(*sender, n, seconds);
    } catch (std::exception const& e) {
        std::cerr << "bench_send: " << e.what() << std::endl;
        return 1;
    }
    std::ofstream file(out);
    file << result;
    return file ? 0 : 1;
}
