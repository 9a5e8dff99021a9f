/*
 * Guards the socket benchmarks: onlyLoopbackVisible forwards to the test helper's interface check
 * with false as its second argument, and requireOnlyLoopback exits with status 2 when that check
 * fails.
 */
#include "bench/privatenetworkcheck.h"

#include "tests/support/privatenetwork.h"

#include <cstdlib>
#include <iostream>

namespace Zelk {
namespace Bench {

bool onlyLoopbackVisible(std::string& why)
{
    return Test::onlyPrivateInterfaces(why, false);
}

void requireOnlyLoopback(char const* program)
{
    std::string why;
    if (!onlyLoopbackVisible(why)) {
        std::cerr << program << ": " << why << ", this is no private network namespace"
                  << " (run it through scripts/bench)" << std::endl;
        std::exit(2);
    }
}

} // namespace Bench
} // namespace Zelk
