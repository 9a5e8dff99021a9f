// The limit: a plain loop that only reads datagrams from a socket set up exactly as the
// node's receiving socket (reuse-address, bound to 0.0.0.0 on the port, member of the
// group, default buffer sizes, 1440-byte reads), counting datagrams and 16-byte frames.
//
//   bench_limit_reader --out FILE [--wait spin|block] [--port 50707] [--group 239.40.41.42]
//                      [--max-seconds 60]
//
// --wait spin (default): non-blocking reads retried at once, so the reader never sleeps
// and pays no wake-up per datagram: the most any reader can take from the socket.
// --wait block: blocking reads, as the simplest reader would do.
//
// Prints READY on standard error once it is a member of the group; stops on SIGTERM,
// SIGINT or after --max-seconds and writes its counts to FILE as JSON.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/privatenetworkcheck.h"
#include "bench/programsupport.h"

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

} // namespace

int main(int argc, char** argv)
{
    requireOnlyLoopback("bench_limit_reader");
    auto const options = parseOptions(argc, argv);
    std::string const out = option(options, "out", "");
    std::string const group = option(options, "group", "239.40.41.42");
    auto const port = static_cast<unsigned short>(numberOption(options, "port", 50707));
    double const maxSeconds = numberOption(options, "max-seconds", 60);
    bool const spin = option(options, "wait", "spin") != "block";
    if (out.empty()) {
        std::cerr << "usage: bench_limit_reader --out FILE [--wait spin|block] [--port P] [--group G] "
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
    std::int64_t firstNs = 0;
    std::int64_t lastNs = 0;
    while (!stopRequested.load() && monotonicNs() < deadline) {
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
        if (static_cast<std::size_t>(got) % FRAME_SIZE == 0)
            frames += static_cast<std::size_t>(got) / FRAME_SIZE;
        else
            ++odd;
    }
    ::close(fd);

    std::ofstream file(out);
    file << "{\"datagrams\": " << datagrams << ", \"frames\": " << frames << ", \"odd_datagrams\": " << odd
         << ", \"first_ns\": " << firstNs << ", \"last_ns\": " << lastNs
         << ", \"vm_hwm_kb\": " << statusKilobytes("VmHWM") << "}\n";
    return file ? 0 : 1;
}
