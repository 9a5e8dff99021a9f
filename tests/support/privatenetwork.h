#pragma once

#include <string>

namespace Zelk {
namespace Test {

// Moves this process into a network namespace of its own, so that socket tests never
// reach the machine's real network: re-executes the process under `unshare -rn` once,
// then brings `lo` up with multicast on and routes 224.0.0.0/4 to it.
// Returns false with a reason when the namespace cannot be made or shows any interface
// other than `lo` (then no socket may be opened).
bool enterPrivateNetwork(int argc, char** argv, std::string& why);

// True when every interface the kernel reports is `lo` or a veth of our own.
bool onlyPrivateInterfaces(std::string& why);

} // namespace Test
} // namespace Zelk
