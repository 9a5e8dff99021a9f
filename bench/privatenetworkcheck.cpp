#include "bench/privatenetworkcheck.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <net/if.h>

namespace Zelk {
namespace Bench {

bool onlyLoopbackVisible(std::string& why)
{
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) {
        why = std::string("if_nameindex: ") + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (struct if_nameindex* it = list; it->if_index != 0; ++it) {
        if (std::string(it->if_name) != "lo") {
            why = std::string("interface ") + it->if_name + " is visible";
            ok = false;
            break;
        }
    }
    ::if_freenameindex(list);
    return ok;
}

void requireOnlyLoopback(char const* program)
{
    std::string why;
    if (!onlyLoopbackVisible(why)) {
        std::cerr << program << ": refusing to run outside a private network namespace: " << why
                  << " (run it through scripts/bench)" << std::endl;
        std::exit(2);
    }
}

} // namespace Bench
} // namespace Zelk
