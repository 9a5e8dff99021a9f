// The comparison: a plain loop that reads datagrams from a socket set up exactly as the
// node's receiving socket (reuse-address, bound to 0.0.0.0 on the port, member of the
// group, default buffer sizes, 1440-byte reads), counting datagrams and 16-byte frames.
//
//   bench_limit_reader --out FILE [--wait spin|block] [--decode] [--port 50707]
//                      [--group 239.40.41.42] [--max-seconds 60]
//
// --wait block (default): blocking reads, as the simplest reader would do.
// --wait spin: non-blocking reads retried at once, so the reader never sleeps and pays
// no wake-up per datagram.
// --decode: also parses every frame (identifier, node, message code, the value by its
// data type), the least a reader that uses the values has to do.
//
// Prints READY on standard error once it is a member of the group. SIGUSR1 notes a mark
// (time, CPU, counts; prints MARKED); SIGTERM, SIGINT or --max-seconds end the run, after
// which the counts and the marks go to FILE as JSON.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bench/privatenetworkcheck.h"
#include "bench/programsupport.h"
#include "codec/tarvexfunctions.h"

using namespace Zelk;
using namespace Zelk::Bench;

namespace {

// The node's receive buffer: 90 records.
constexpr std::size_t READ_SIZE = 1440;
constexpr std::size_t FRAME_SIZE = 16;
constexpr int POLL_MILLISECONDS = 100;

int fail(char const* what)
{
    std::cerr << "bench_limit_reader: " << what << ": " << std::strerror(errno) << std::endl;
    return 1;
}

// Parses the frames of one datagram and folds what it read into a sum, so that none of
// the work can be left out.
std::uint64_t decode(char const* data, std::size_t frames)
{
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        can_t frame;
        std::memcpy(&frame, data + i * FRAME_SIZE, sizeof frame);
        sum += frame.canId.word() + frame.msg.aero.nodeId + frame.msg.aero.messageCode;
        switch (getASDataTypeFromCan(frame)) {
        case AS_FLOAT: {
            float const value = getFloatFromCan(frame);
            std::uint32_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            sum += bits + getIndexFromCan(frame);
            break;
        }
        case AS_LONG: sum += static_cast<std::uint32_t>(getIntFromCan(frame)); break;
        case AS_UCHAR: sum += getBoolFromCan(frame) ? 1u : 0u; break;
        default:
            for (unsigned char position = 0; position < 4; ++position)
                sum += frame.msg.aero.data.bytes[position];
        }
    }
    return sum;
}

} // namespace

int main(int argc, char** argv)
{
    requireOnlyLoopback("bench_limit_reader");
    auto const options = parseOptions(argc, argv);
    std::string const out = option(options, "out", "");
    std::string const group = option(options, "group", "239.40.41.42");
    auto const port = static_cast<unsigned short>(numberOption(options, "port", 50707));
    double const maxSeconds = numberOption(options, "max-seconds", 60);
    bool const spin = option(options, "wait", "block") == "spin";
    bool const decoding = options.count("decode") != 0;
    if (out.empty()) {
        std::cerr << "usage: bench_limit_reader --out FILE [--wait spin|block] [--decode] [--port P] [--group G] "
                     "[--max-seconds S]"
                  << std::endl;
        return 2;
    }
    installStopHandlers();

    int const fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return fail("socket");
    int const on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail("SO_REUSEADDR");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail("bind");
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = ::inet_addr(group.c_str());
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return fail("IP_ADD_MEMBERSHIP");
    timeval timeout{0, POLL_MILLISECONDS * 1000};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return fail("SO_RCVTIMEO");

    std::cerr << "READY" << std::endl;
    std::int64_t const deadline = monotonicNs() + static_cast<std::int64_t>(maxSeconds * 1e9);
    alignas(16) char buffer[READ_SIZE];
    std::uint64_t datagrams = 0;
    std::uint64_t frames = 0;
    std::uint64_t odd = 0;
    std::uint64_t checksum = 0;
    std::int64_t firstNs = 0;
    std::int64_t lastNs = 0;
    std::vector<Mark> marks;
    int marksSeen = 0;
    while (!stopRequested.load() && monotonicNs() < deadline) {
        if (marksRequested.load() != marksSeen) {
            marksSeen = marksRequested.load();
            marks.push_back(takeMark(frames, datagrams, frames));
            std::cerr << "MARKED" << std::endl;
        }
        ssize_t const got = ::recv(fd, buffer, sizeof buffer, spin ? MSG_DONTWAIT : 0);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return fail("recv");
        }
        std::int64_t const now = monotonicNs();
        if (datagrams == 0)
            firstNs = now;
        lastNs = now;
        ++datagrams;
        if (static_cast<std::size_t>(got) % FRAME_SIZE == 0) {
            frames += static_cast<std::size_t>(got) / FRAME_SIZE;
            if (decoding)
                checksum += decode(buffer, static_cast<std::size_t>(got) / FRAME_SIZE);
        } else {
            ++odd;
        }
    }
    ::close(fd);

    std::ofstream file(out);
    file << "{\"datagrams\": " << datagrams << ", \"frames\": " << frames << ", \"odd_datagrams\": " << odd
         << ", \"first_ns\": " << firstNs << ", \"last_ns\": " << lastNs << ", \"checksum\": " << checksum
         << ", \"vm_hwm_kb\": " << statusKilobytes("VmHWM") << ", \"marks\": " << marksJson(marks) << "}\n";
    return file ? 0 : 1;
}
