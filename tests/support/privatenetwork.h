#pragma once

#include <functional>
#include <string>

namespace Zelk {
namespace Test {

// Moves this process into a network namespace of its own, so that socket tests never
// reach the machine's real network: re-executes the process under `unshare -rn` once,
// then brings `lo` up with multicast on and routes 224.0.0.0/4 to it.
// Returns false with a reason when the namespace cannot be made or shows any interface
// other than `lo` (then no socket may be opened).
bool enterPrivateNetwork(int argc, char** argv, std::string& why);

// True when every interface the kernel reports is `lo` or, with `allowOwnVeth`, a veth
// of our own (named tvx*); otherwise false with the first foreign interface in `why`.
bool onlyPrivateInterfaces(std::string& why, bool allowOwnVeth = true);

// Layouts of a further, nested network namespace for tests that need another network
// than the binary's own.
enum class NetworkLayout {
    // `lo` up with multicast, but no route for 224.0.0.0/4: multicast joins and sends
    // fail, unicast to 127.0.0.1 works.
    NoMulticastRoute,
    // `lo` up, plus a veth pair tvx0/tvx1 (10.254.0.1/24 on tvx0) with 224.0.0.0/4
    // routed to tvx0, so that multicast leaves through a real link and reaches local
    // receivers only through the multicast-loopback copy. Needs the `ip` tool.
    MulticastOverVeth,
    // `lo` up with multicast and the 224.0.0.0/4 route, but passing at most
    // THROTTLED_LOOPBACK_RATE: datagrams wait in lo's queue, charged to the socket
    // that sent them, so a fast sender fills its send buffer. Needs the `tc` tool.
    MulticastOverThrottledLoopback,
};

// What `lo` passes in the MulticastOverThrottledLoopback layout, in bytes per second.
constexpr unsigned THROTTLED_LOOPBACK_RATE = 2500000;

// Runs `body` on a thread of its own that first moves into a fresh network namespace
// set up as `layout` (nested in the binary's private one; nothing outside is touched).
// Sockets and threads that `body` creates live in that namespace; the calling thread
// stays where it was. Returns false with a reason, without running `body`, when the
// namespace cannot be made or shows a foreign interface.
bool runInFreshNetwork(NetworkLayout layout, std::function<void()> const& body,
                       std::string& why);

} // namespace Test
} // namespace Zelk
