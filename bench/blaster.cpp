// Sends datagrams at the group, bounded in count and in time, as fast as it can or at a
// fixed rate, and notes the send time of every datagram.
//
//   bench_blaster --ingest K          the 118-identifier stream, K frames per datagram;
//                                     with --threads T, T senders share the identifiers
//                                     (each identifier's frames come from one of them)
//   bench_blaster --values LIST       one float frame per datagram, value = datagram
//                                     number (1, 2, ...), identifiers from LIST
//                                     ("311:11,1532:29": number and width) in turn;
//                                     with --via tarvex the datagrams go out through
//                                     the library's own send (Receiver::sendData of a
//                                     node with id 2 that subscribed the identifiers)
//   bench_blaster --file PATH         datagrams from PATH (each: 4-byte little-endian
//                                     length, then the bytes), e.g. python-can's format
// common options:
//   --count N        at most N datagrams (required, at most 50 million)
//   --seconds S      at most S seconds (default 10, at most 60)
//   --rate R         R datagrams per second (default 0: as fast as possible)
//   --port P --group G   where to (default 50707, 239.40.41.42)
//   --times FILE     send time of every datagram, CLOCK_MONOTONIC ns, int64 little-endian
//   --out FILE       summary as JSON (default: standard output)
//
// The raw socket sends with time-to-live 0, so no datagram leaves this host, and the
// program refuses to run when any interface but lo is visible.

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bench/benchstream.h"
#include "bench/privatenetworkcheck.h"
#include "bench/programsupport.h"
#include "node/receiver.h"

using namespace Zelk;
using namespace Zelk::Bench;

namespace {

constexpr double MAX_COUNT = 50e6;
constexpr double MAX_SECONDS = 60;
constexpr unsigned STREAM_ROUNDS = 256;
constexpr unsigned MAX_THREADS = 8;
constexpr unsigned char MIN_CONFIG_REVISION = 0;
// Passes that send the subscriptions' data requests before the first value goes out.
constexpr int WARM_UP_PASSES = 40;

// Where the datagrams come from.
class Source
{
public:
    virtual ~Source() = default;
    // Fills `datagram` with datagram number `index` (0-based).
    virtual void next(std::uint64_t index, std::vector<char>& datagram) = 0;
    virtual std::uint64_t framesIn(std::vector<char> const& datagram) const { return datagram.size() / sizeof(can_t); }
};

class IngestSource : public Source
{
public:
    // Identifiers whose position in the table is `part` modulo `parts`.
    IngestSource(std::size_t framesPerDatagram, unsigned part, unsigned parts)
        : m_stream(buildStream(share(part, parts), STREAM_ROUNDS, BENCH_SENDER_NODE))
        , m_framesPerDatagram(framesPerDatagram)
    {
    }
    void next(std::uint64_t, std::vector<char>& datagram) override
    {
        datagram.resize(m_framesPerDatagram * sizeof(can_t));
        for (std::size_t i = 0; i < m_framesPerDatagram; ++i) {
            std::memcpy(datagram.data() + i * sizeof(can_t), &m_stream[m_position], sizeof(can_t));
            if (++m_position == m_stream.size())
                m_position = 0;
        }
    }

private:
    static std::vector<BenchIdentifier> share(unsigned part, unsigned parts)
    {
        std::vector<BenchIdentifier> result;
        for (std::size_t i = part; i < constantIdentifiers().size(); i += parts)
            result.push_back(constantIdentifiers()[i]);
        return result;
    }

    std::vector<can_t> m_stream;
    std::size_t m_framesPerDatagram;
    std::size_t m_position = 0;
};

class ValueSource : public Source
{
public:
    explicit ValueSource(std::vector<can_Id_t> identifiers)
        : m_identifiers(std::move(identifiers)), m_codes(m_identifiers.size(), 0)
    {
    }
    void next(std::uint64_t index, std::vector<char>& datagram) override
    {
        std::size_t const which = index % m_identifiers.size();
        unsigned char const code = ++m_codes[which];
        can_t const frame = writeToCan(m_identifiers[which], valueOf(index), code, BENCH_SENDER_NODE);
        datagram.resize(sizeof(can_t));
        std::memcpy(datagram.data(), &frame, sizeof frame);
    }
    can_Id_t identifierOf(std::uint64_t index) const { return m_identifiers[index % m_identifiers.size()]; }
    static float valueOf(std::uint64_t index) { return static_cast<float>(index + 1); }
    std::vector<can_Id_t> const& identifiers() const { return m_identifiers; }

private:
    std::vector<can_Id_t> m_identifiers;
    std::vector<unsigned char> m_codes;
};

class FileSource : public Source
{
public:
    explicit FileSource(std::string const& path)
    {
        std::ifstream file(path, std::ios::binary);
        unsigned char length[4];
        while (file.read(reinterpret_cast<char*>(length), sizeof length)) {
            std::size_t const size = length[0] | (length[1] << 8) | (length[2] << 16) |
                                     (static_cast<std::size_t>(length[3]) << 24);
            std::vector<char> datagram(size);
            if (!file.read(datagram.data(), static_cast<std::streamsize>(size)))
                break;
            m_datagrams.push_back(std::move(datagram));
        }
        if (m_datagrams.empty())
            throw std::runtime_error("no datagrams in " + path);
    }
    void next(std::uint64_t index, std::vector<char>& datagram) override
    {
        datagram = m_datagrams[index % m_datagrams.size()];
    }
    // One CAN message per datagram in python-can's format.
    std::uint64_t framesIn(std::vector<char> const&) const override { return 1; }
    std::size_t size() const { return m_datagrams.size(); }

private:
    std::vector<std::vector<char>> m_datagrams;
};

std::vector<can_Id_t> parseIdentifiers(std::string const& list)
{
    std::vector<can_Id_t> result;
    std::stringstream stream(list);
    std::string item;
    while (std::getline(stream, item, ',')) {
        auto const colon = item.find(':');
        unsigned const number = static_cast<unsigned>(std::stoul(item.substr(0, colon)));
        bool const wide = colon != std::string::npos && item.substr(colon + 1) == "29";
        result.emplace_back(number, wide ? BIT29 : BIT11);
    }
    if (result.empty())
        throw std::invalid_argument("no identifiers in --values");
    return result;
}

struct Totals
{
    std::uint64_t datagrams = 0;
    std::uint64_t frames = 0;
    std::uint64_t errors = 0;
};

// A socket to the group that sends on this host only (time-to-live 0); -1 on failure.
int openSender(sockaddr_in const& to)
{
    int const fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    unsigned char const ttl = 0;
    unsigned char const loop = 1;
    if (fd < 0 || ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr const*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// How datagram number `index` goes out: prepare makes it ready, send sends it (the send
// time is taken between the two); false when the send failed.
class Channel
{
public:
    virtual ~Channel() = default;
    virtual void prepare(std::uint64_t index) = 0;
    virtual bool send() = 0;
    virtual std::uint64_t frames() const = 0;
};

// The datagrams of a source through a raw socket.
class RawChannel : public Channel
{
public:
    RawChannel(Source& source, int fd) : m_source(source), m_fd(fd) {}
    void prepare(std::uint64_t index) override { m_source.next(index, m_datagram); }
    bool send() override { return ::send(m_fd, m_datagram.data(), m_datagram.size(), 0) >= 0; }
    std::uint64_t frames() const override { return m_source.framesIn(m_datagram); }

private:
    Source& m_source;
    int m_fd;
    std::vector<char> m_datagram;
};

// The values of a ValueSource through the library's own send path.
class TarvexChannel : public Channel
{
public:
    TarvexChannel(ValueSource const& source, Receiver& receiver) : m_source(source), m_receiver(receiver) {}
    void prepare(std::uint64_t index) override
    {
        m_id = m_source.identifierOf(index);
        m_value = ValueSource::valueOf(index);
    }
    bool send() override
    {
        m_receiver.sendData(m_id, m_value);
        return true;
    }
    std::uint64_t frames() const override { return 1; }

private:
    ValueSource const& m_source;
    Receiver& m_receiver;
    can_Id_t m_id;
    float m_value = 0;
};

// Sends up to `limit` datagrams through `channel` until `deadline`, `rate` per second (0:
// as fast as possible), noting each send time in `times` when it is not null.
Totals blast(Channel& channel, std::uint64_t limit, std::int64_t start, std::int64_t deadline, double rate,
             std::vector<std::int64_t>* times)
{
    Totals totals;
    double const intervalNs = rate > 0 ? 1e9 / rate : 0;
    for (std::uint64_t i = 0; i < limit; ++i) {
        channel.prepare(i);
        if (rate > 0)
            waitUntil(start + static_cast<std::int64_t>(static_cast<double>(i) * intervalNs));
        std::int64_t const now = monotonicNs();
        if (now >= deadline)
            break;
        if (times != nullptr)
            times->push_back(now);
        if (channel.send())
            totals.frames += channel.frames();
        else
            ++totals.errors;
        ++totals.datagrams;
    }
    return totals;
}

} // namespace

int main(int argc, char** argv)
{
    requireOnlyLoopback("bench_blaster");
    auto const options = parseOptions(argc, argv);
    double const count = numberOption(options, "count", 0);
    double const seconds = numberOption(options, "seconds", 10);
    double const rate = numberOption(options, "rate", 0);
    auto const threads = static_cast<unsigned>(numberOption(options, "threads", 1));
    bool const viaTarvex = option(options, "via", "raw") == "tarvex";
    if (count <= 0 || count > MAX_COUNT || seconds <= 0 || seconds > MAX_SECONDS || rate < 0 || threads < 1 ||
        threads > MAX_THREADS || (threads > 1 && (!options.count("ingest") || options.count("times"))) ||
        (viaTarvex && !options.count("values"))) {
        std::cerr << "bench_blaster: --count (1 to 50e6) is required; --seconds at most 60; --rate not negative; "
                     "--threads (at most 8) only with --ingest and without --times; --via tarvex only with --values"
                  << std::endl;
        return 2;
    }
    std::vector<std::unique_ptr<Source>> sources;
    try {
        for (unsigned t = 0; t < threads; ++t) {
            if (options.count("ingest"))
                sources.emplace_back(
                    new IngestSource(static_cast<std::size_t>(numberOption(options, "ingest", 1)), t, threads));
            else if (options.count("values"))
                sources.emplace_back(new ValueSource(parseIdentifiers(option(options, "values", ""))));
            else if (options.count("file"))
                sources.emplace_back(new FileSource(option(options, "file", "")));
        }
    } catch (std::exception const& e) {
        std::cerr << "bench_blaster: " << e.what() << std::endl;
        return 2;
    }
    if (sources.empty()) {
        std::cerr << "bench_blaster: one of --ingest K, --values LIST, --file PATH is required" << std::endl;
        return 2;
    }

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(numberOption(options, "port", 50707)));
    to.sin_addr.s_addr = ::inet_addr(option(options, "group", "239.40.41.42").c_str());
    std::vector<int> sockets;
    for (unsigned t = 0; t < threads; ++t) {
        sockets.push_back(openSender(to));
        if (sockets.back() < 0) {
            std::cerr << "bench_blaster: socket: " << std::strerror(errno) << std::endl;
            return 1;
        }
    }

    // The library's own send path: a node with an id of its own (frames from a node
    // with the receiver's own id would be taken for its own data coming back).
    std::vector<float> targets(viaTarvex ? static_cast<ValueSource const&>(*sources.front()).identifiers().size() : 0);
    std::unique_ptr<Receiver> node;
    std::vector<std::unique_ptr<Channel>> channels;
    if (viaTarvex) {
        auto const& values = static_cast<ValueSource const&>(*sources.front());
        node.reset(new Receiver(MIN_CONFIG_REVISION, BENCH_SENDER_NODE, option(options, "group", "239.40.41.42")));
        for (std::size_t i = 0; i < targets.size(); ++i)
            node->requestData(values.identifiers()[i], &targets[i]);
        for (int i = 0; i < WARM_UP_PASSES; ++i)
            node->run(true);
        channels.emplace_back(new TarvexChannel(values, *node));
    } else {
        for (unsigned t = 0; t < threads; ++t)
            channels.emplace_back(new RawChannel(*sources[t], sockets[t]));
    }

    auto const limit = static_cast<std::uint64_t>(count);
    std::vector<std::int64_t> times;
    bool const keepTimes = options.count("times") != 0;
    if (keepTimes)
        times.reserve(limit);
    std::vector<Totals> totals(threads);
    std::int64_t const start = monotonicNs();
    std::int64_t const deadline = start + static_cast<std::int64_t>(seconds * 1e9);
    {
        std::vector<std::thread> senders;
        for (unsigned t = 0; t < threads; ++t) {
            std::uint64_t const share = limit / threads + (t < limit % threads ? 1 : 0);
            senders.emplace_back([&, t, share] {
                totals[t] = blast(*channels[t], share, start, deadline, rate / threads, keepTimes ? &times : nullptr);
            });
        }
        for (std::thread& sender : senders)
            sender.join();
    }
    std::int64_t const end = monotonicNs();
    if (node)
        node->run(true);
    for (int fd : sockets)
        ::close(fd);

    Totals sum;
    for (Totals const& t : totals) {
        sum.datagrams += t.datagrams;
        sum.frames += t.frames;
        sum.errors += t.errors;
    }
    if (keepTimes) {
        std::ofstream file(option(options, "times", ""), std::ios::binary);
        file.write(reinterpret_cast<char const*>(times.data()),
                   static_cast<std::streamsize>(times.size() * sizeof(std::int64_t)));
    }
    std::ostringstream summary;
    summary << "{\"datagrams\": " << sum.datagrams << ", \"frames\": " << sum.frames << ", \"errors\": " << sum.errors
            << ", \"threads\": " << threads << ", \"seconds\": " << static_cast<double>(end - start) / 1e9
            << ", \"start_ns\": " << start << ", \"end_ns\": " << end << "}\n";
    if (options.count("out")) {
        std::ofstream file(option(options, "out", ""));
        file << summary.str();
    } else {
        std::cout << summary.str();
    }
    return 0;
}
