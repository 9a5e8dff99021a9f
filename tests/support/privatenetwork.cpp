/*
 * Keeps socket tests off the machine's network. enterPrivateNetwork runs twice: the first run
 * marks the environment and re-executes the binary under `unshare -rn`, and the second sees the
 * mark, brings lo up with a multicast route and checks that only lo is visible. runInFreshNetwork
 * nests one more namespace on a worker thread and sets it up per layout. It uses ioctl for lo and
 * the `ip` and `tc` tools, spawned by runTool, for the veth pair and the throttle.
 * onlyPrivateInterfaces is the last check on both paths before any socket may open.
 */
#include "tests/support/privatenetwork.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Zelk {
namespace Test {

namespace {

// Its presence tells the re-executed process it already runs inside unshare; it is set before
// exec, so the new image inherits it.
const char* const MARKER = "TARVEX_PRIVATE_NETWORK";

bool configureLoopback(std::string& why, bool multicastRoute = true)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        // The flags read just before are ORed into, so whatever lo already had stays set.
        ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok) {
        why = std::string("bringing lo up: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (!multicastRoute) {
        ::close(fd);
        return true;
    }
    rtentry route{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    dst->sin_family = AF_INET;
    dst->sin_addr.s_addr = htonl(0xE0000000u);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = htonl(0xF0000000u);
    route.rt_flags = RTF_UP;
    char dev[] = "lo";
    route.rt_dev = dev;
    // An existing route counts as success, so configuring a lo that is already routed does not
    // fail.
    if (::ioctl(fd, SIOCADDRT, &route) != 0 && errno != EEXIST) {
        why = std::string("multicast route: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

extern "C" char** environ;

// Runs `tool` of iproute2 (`ip`, `tc`) with `args`; true when it exits with 0.
bool runTool(std::string const& tool, std::vector<std::string> const& args, std::string& why)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (std::string const& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // PATH first; ordinary users often lack the sbin directories in it.
    int rc = ENOENT;
    // The bare name goes through posix_spawnp's PATH search first. Only ENOENT moves on to the
    // next candidate; any other error ends the search and is reported.
    for (std::string const& path : {tool, "/usr/sbin/" + tool, "/sbin/" + tool}) {
        rc = ::posix_spawnp(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
        if (rc != ENOENT)
            break;
    }
    if (rc != 0) {
        why = "cannot run " + tool + ": " + std::strerror(rc);
        return false;
    }
    int status = 0;
    // A wait interrupted by a signal is retried; any other waitpid error gives up.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            why = std::string("waitpid: ") + std::strerror(errno);
            return false;
        }
    }
    // A signal death and a non-zero exit both fail, and why then holds the whole command line.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string cmd = tool;
        for (std::string const& arg : args)
            cmd += " " + arg;
        why = "failed: " + cmd;
        return false;
    }
    return true;
}

bool runIp(std::vector<std::string> const& args, std::string& why)
{
    return runTool("ip", args, why);
}

bool configureVeth(std::string& why)
{
    // The && chain stops at the first failing step, so why keeps that step's message.
    return runIp({"link", "add", "tvx0", "type", "veth", "peer", "name", "tvx1"}, why)
           && runIp({"link", "set", "tvx0", "up", "multicast", "on"}, why)
           && runIp({"link", "set", "tvx1", "up"}, why)
           && runIp({"addr", "add", "10.254.0.1/24", "dev", "tvx0"}, why)
           && runIp({"route", "add", "224.0.0.0/4", "dev", "tvx0"}, why);
}

// A token bucket on lo: its queue holds what exceeds the rate (up to far more than
// a socket's send buffer, so nothing is dropped).
bool throttleLoopback(std::string& why)
{
    // tc takes bits per second: 2500000 bytes/s * 8 = 20000000bit.
    return runTool("tc", {"qdisc", "add", "dev", "lo", "root", "tbf", "rate",
                          std::to_string(THROTTLED_LOOPBACK_RATE * 8) + "bit", "burst", "16kb",
                          "limit", "8mb"},
                   why);
}

} // namespace

bool runInFreshNetwork(NetworkLayout layout, std::function<void()> const& body,
                       std::string& why)
{
    // Written only by the worker and read after join(), which orders the write before the read.
    bool entered = false;
    // Namespaces belong to a thread: only this one, and the threads it starts, move.
    std::thread worker([&] {
        // A nested namespace is made only inside the binary's private one, never from the host's.
        if (std::getenv(MARKER) == nullptr) {
            why = "not inside the private network of the test binary";
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        // lo gets the multicast route only when throttled: otherwise there is none,
        // or it goes to the veth.
        const bool throttled = layout == NetworkLayout::MulticastOverThrottledLoopback;
        // lo gets its multicast route only in the throttled layout.
        if (!configureLoopback(why, throttled))
            return;
        if (throttled && !throttleLoopback(why))
            return;
        if (layout == NetworkLayout::MulticastOverVeth && !configureVeth(why))
            return;
        // With the default allowOwnVeth, the tvx0/tvx1 pair of the veth layout passes.
        if (!onlyPrivateInterfaces(why))
            return;
        entered = true;
        body();
    });
    // join() returns only after body finished, so the caller never runs beside it.
    worker.join();
    return entered;
}

bool onlyPrivateInterfaces(std::string& why, bool allowOwnVeth)
{
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) {
        why = std::string("if_nameindex: ") + std::strerror(errno);
        return false;
    }
    bool ok = true;
    // if_nameindex ends its array with an entry whose index is 0.
    for (struct if_nameindex* it = list; it->if_index != 0; ++it) {
        std::string name = it->if_name;
        // rfind from position 0 matches only at the start: a prefix test for tvx.
        bool const ownVeth = allowOwnVeth && name.rfind("tvx", 0) == 0;
        if (name != "lo" && !ownVeth) {
            why = "refusing to run: interface " + name + " is visible";
            ok = false;
            break;
        }
    }
    ::if_freenameindex(list);
    return ok;
}

bool enterPrivateNetwork(int argc, char** argv, std::string& why)
{
    if (std::getenv(MARKER) == nullptr) {
        ::setenv(MARKER, "1", 1);
        // Resolve our own binary now: inside unshare, /proc/self/exe is unshare itself.
        std::vector<char> self(4096);
        // One byte is held back because readlink writes no terminator; it is added just below.
        ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
        if (n <= 0) {
            why = std::string("readlink /proc/self/exe: ") + std::strerror(errno);
            return false;
        }
        self[static_cast<size_t>(n)] = '\0';
        std::vector<char*> args;
        args.push_back(const_cast<char*>("unshare"));
        args.push_back(const_cast<char*>("-rn"));
        args.push_back(self.data());
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("unshare", args.data());
        why = std::string("cannot run unshare -rn: ") + std::strerror(errno);
        return false;
    }
    // Second run, inside unshare: lo gets the multicast route by default.
    if (!configureLoopback(why))
        return false;
    return onlyPrivateInterfaces(why);
}

} // namespace Test
} // namespace Zelk
