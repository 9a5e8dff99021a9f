// A node under load: a Receiver on the real multicast transport (group 239.40.41.42,
// port 50707) with the 118 constant identifiers subscribed (native callbacks), whose
// owner calls run() once per period, as a simulator's loop would. A counting layer
// between transport and bus connector counts every frame the transport hands to the
// node.
//
//   bench_node --out FILE [--period-us 1000] [--max-seconds 60]
//
// Prints READY on standard error once subscribed. SIGUSR1 notes the memory figures of
// that moment (the idle mark); SIGTERM or SIGINT ends the run, after which the counts
// and memory figures go to FILE as JSON. The node's log goes to standard output.

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "bench/benchstream.h"
#include "bench/countingconnector.h"
#include "bench/privatenetworkcheck.h"
#include "bench/programsupport.h"
#include "net/asioconnector.h"
#include "node/receiver.h"

using namespace Zelk;
using namespace Zelk::Bench;

namespace {

constexpr unsigned char MIN_CONFIG_REVISION = 0;

} // namespace

int main(int argc, char** argv)
{
    requireOnlyLoopback("bench_node");
    auto const options = parseOptions(argc, argv);
    std::string const out = option(options, "out", "");
    auto const period = std::chrono::microseconds(static_cast<long>(numberOption(options, "period-us", 1000)));
    double const maxSeconds = numberOption(options, "max-seconds", 60);
    if (out.empty()) {
        std::cerr << "usage: bench_node --out FILE [--period-us P] [--max-seconds S]" << std::endl;
        return 2;
    }
    installStopHandlers();

    long idleHwm = -1;
    long idleRss = -1;
    std::uint64_t callbacks = 0;
    std::uint64_t passes = 0;
    std::uint64_t frames = 0;
    std::uint64_t datagrams = 0;
    std::int64_t firstNs = 0;
    std::int64_t lastNs = 0;
    {
        auto* counting = new CountingConnector(
            new ASIOConnector(Receiver::MULTICAST_GROUP, Receiver::PORT, Receiver::PORT));
        Receiver receiver(MIN_CONFIG_REVISION, counting, Receiver::NO_NODE_ID);
        subscribeCounting(receiver, constantIdentifiers(), &callbacks);
        receiver.run(true);
        std::cerr << "READY" << std::endl;

        auto const deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(maxSeconds);
        auto next = std::chrono::steady_clock::now();
        int marksSeen = 0;
        while (!stopRequested.load() && std::chrono::steady_clock::now() < deadline) {
            receiver.run(true);
            ++passes;
            if (marksRequested.load() != marksSeen) {
                marksSeen = marksRequested.load();
                idleHwm = statusKilobytes("VmHWM");
                idleRss = statusKilobytes("VmRSS");
                std::cerr << "MARKED" << std::endl;
            }
            next += period;
            auto const now = std::chrono::steady_clock::now();
            if (next > now)
                std::this_thread::sleep_until(next);
            else
                next = now;
        }
        frames = counting->frames();
        datagrams = counting->datagrams();
        firstNs = counting->firstNs();
        lastNs = counting->lastNs();
        std::cout.flush();
    }

    std::ofstream file(out);
    file << "{\"frames\": " << frames << ", \"datagrams\": " << datagrams << ", \"first_ns\": " << firstNs
         << ", \"last_ns\": " << lastNs << ", \"callbacks\": " << callbacks << ", \"passes\": " << passes
         << ", \"idle_vm_hwm_kb\": " << idleHwm << ", \"idle_vm_rss_kb\": " << idleRss
         << ", \"vm_hwm_kb\": " << statusKilobytes("VmHWM") << ", \"vm_rss_kb\": " << statusKilobytes("VmRSS")
         << "}\n";
    return file ? 0 : 1;
}
