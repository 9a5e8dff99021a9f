#pragma once

#include <string>

namespace Zelk {
namespace Bench {

// True when `lo` is the only network interface this process can see, that is when it
// runs inside the private network namespace that scripts/bench sets up; otherwise false
// with the name of the first foreign interface in `why`. Every benchmark program that
// opens a socket refuses to run when this is false.
bool onlyLoopbackVisible(std::string& why);

// Checks onlyLoopbackVisible and ends the process with status 2 and a message on
// standard error when it is false.
void requireOnlyLoopback(char const* program);

} // namespace Bench
} // namespace Zelk
