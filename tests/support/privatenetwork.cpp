#include "tests/support/privatenetwork.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Zelk {
namespace Test {

namespace {

const char* const MARKER = "TARVEX_PRIVATE_NETWORK";

bool configureLoopback(std::string& why)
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
        ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok) {
        why = std::string("bringing lo up: ") + std::strerror(errno);
        ::close(fd);
        return false;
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
    if (::ioctl(fd, SIOCADDRT, &route) != 0 && errno != EEXIST) {
        why = std::string("multicast route: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace

bool onlyPrivateInterfaces(std::string& why)
{
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) {
        why = std::string("if_nameindex: ") + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (struct if_nameindex* it = list; it->if_index != 0; ++it) {
        std::string name = it->if_name;
        if (name != "lo" && name.rfind("tvx", 0) != 0) {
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
    if (!configureLoopback(why))
        return false;
    return onlyPrivateInterfaces(why);
}

} // namespace Test
} // namespace Zelk
