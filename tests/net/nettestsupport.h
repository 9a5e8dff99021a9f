#pragma once

// Helpers shared by the transport tests: log capture, a plain-socket probe that is
// independent of the code under test, and byte patterns with recognisable bytes.

#include "codec/tarvexfunctions.h"
#include "log/log.h"
#include "tests/support/framebytes.h"
#include "tests/support/privatenetwork.h"
#include "tests/support/recordingwriter.h"
#include "tests/support/scopedlogger.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Zelk {
namespace testing {

constexpr const char* GROUP = "239.40.41.42";
constexpr unsigned short PORT = 50707;
// Upper bound for anything a test waits for; normally it takes milliseconds.
constexpr std::chrono::seconds PATIENCE{5};
// How long a test waits to be sure that something does NOT arrive.
constexpr std::chrono::milliseconds QUIET{300};

using Test::Bytes;
using Test::bytesOf;
using Test::framesOf;

// The short whose bit pattern is `port`, as the sender and the receiver take it.
inline short portBits(unsigned short port)
{
    return static_cast<short>(port);
}

// `size` bytes of a pattern that differs per `seed` and per position.
inline Bytes pattern(std::size_t size, unsigned seed = 1)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(seed * 31 + i * 7 + i / 251);
    return bytes;
}

// A recording writer installed as the process-wide one while it lives: the transport's
// threads log through that one, and a test declares a capture to see their lines.
class LogCapture : public Test::RecordingWriter
{
public:
    LogCapture() : m_installed(this) {}

private:
    Zelk::Test::ScopedLogger m_installed;
};

// The IPv4 socket address of dotted `address` and `port`.
inline sockaddr_in socketAddress(const char* address, unsigned short port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ::inet_addr(address);
    return addr;
}

// A plain UDP socket, to send datagrams to the code under test and to catch what it
// sends. Only ever talks to the multicast group or 127.0.0.1 inside the namespace.
class Probe
{
public:
    Probe()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (m_fd < 0)
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    ~Probe() { ::close(m_fd); }
    Probe(Probe const&) = delete;
    Probe& operator=(Probe const&) = delete;

    // Binds 0.0.0.0:port, sharing the port with the code under test when `share`.
    Probe& bind(unsigned short port, bool share = true)
    {
        int on = share ? 1 : 0;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr = socketAddress("0.0.0.0", port);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
        return *this;
    }

    // Asks for a receive buffer of `bytes` (the system caps it at its maximum), so that a
    // reader that falls behind for a while loses nothing.
    Probe& receiveBuffer(int bytes)
    {
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        return *this;
    }

    Probe& join(const char* group = GROUP)
    {
        ip_mreq request{};
        request.imr_multiaddr.s_addr = ::inet_addr(group);
        request.imr_interface.s_addr = htonl(INADDR_ANY);
        if (::setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
            throw std::runtime_error(std::string("join: ") + std::strerror(errno));
        return *this;
    }

    void sendTo(const char* address, unsigned short port, Bytes const& bytes)
    {
        sockaddr_in addr = socketAddress(address, port);
        ssize_t n = ::sendto(m_fd, bytes.data(), bytes.size(), 0,
                             reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (n != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
    }

    // Next datagram (up to 64 KiB), or false when none arrives within `timeout`.
    bool receive(Bytes& bytes, std::chrono::milliseconds timeout = PATIENCE)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return false;
        bytes.resize(65536);
        ssize_t n = ::recv(m_fd, bytes.data(), bytes.size(), 0);
        if (n < 0)
            return false;
        bytes.resize(static_cast<std::size_t>(n));
        return true;
    }

private:
    int m_fd;
};

// The descriptor of this process's IPv4 socket bound to `port`, or -1.
inline int socketBoundTo(unsigned short port)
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

// Entries in a /proc directory: open descriptors or threads of this process.
inline int countEntries(const char* dir)
{
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

inline int openDescriptors()
{
    return countEntries("/proc/self/fd");
}

// The descriptor number that the next open would get.
inline int lowestFreeDescriptor()
{
    int fd = ::dup(0);
    ::close(fd);
    return fd;
}

// The ASan+UBSan build checks dynamic types through descriptors of its own, so it
// cannot run out of descriptors without reporting errors of its own.
inline bool canExhaustDescriptors()
{
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return true;
#endif
}

// Makes every further open fail with EMFILE while it lives.
class DescriptorsExhausted
{
public:
    DescriptorsExhausted()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit tight = m_saved;
        tight.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor());
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    DescriptorsExhausted(DescriptorsExhausted const&) = delete;
    DescriptorsExhausted& operator=(DescriptorsExhausted const&) = delete;

private:
    rlimit m_saved{};
};

// Threads of this process at rest. The first thread a process starts may bring a helper
// thread of a sanitizer runtime along, so the count is taken once a throw-away thread
// has left /proc (under qemu-user that comes well after the join).
inline int runningThreadsAtRest()
{
    static const int atRest = [] {
        pid_t tid = 0;
        std::thread([&tid] { tid = ::gettid(); }).join();
        std::string const entry = "/proc/self/task/" + std::to_string(tid);
        auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (::access(entry.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return countEntries("/proc/self/task");
    }();
    return atRest;
}

// Threads of this process now; counting starts after the throw-away thread.
inline int runningThreads()
{
    runningThreadsAtRest();
    return countEntries("/proc/self/task");
}

// Threads may take a moment to leave /proc after a join.
inline bool threadsBackTo(int n)
{
    auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (runningThreads() != n) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A count to compare with: threads that earlier tests joined may not have left /proc
// yet, however late a busy machine lets them go. Waits (at most PATIENCE) until the
// process is back at rest, or else takes the count as it is.
inline int threadsBeforeTheTest()
{
    threadsBackTo(runningThreadsAtRest());
    return runningThreads();
}

// Every socket test starts by making sure it cannot reach a real network.
class PrivateNetworkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(Zelk::Test::onlyPrivateInterfaces(why)) << why;
    }

    // Runs `body` in a further namespace laid out as `layout`; fails the test if it
    // cannot be made.
    static void inFreshNetwork(Zelk::Test::NetworkLayout layout, std::function<void()> const& body)
    {
        std::string why;
        ASSERT_TRUE(Zelk::Test::runInFreshNetwork(layout, body, why)) << why;
    }
};

} // namespace testing
} // namespace Zelk
