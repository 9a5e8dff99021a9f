// A node under load: a Receiver on the real multicast transport (group 239.40.41.42,
// port 50707) with the 118 constant identifiers subscribed (native callbacks), whose
// owner calls run(true) once per period, as a simulator's loop would (which also writes
// the node's log to standard output, as a script's run() does). A counting layer between
// transport and bus connector counts every frame the transport hands to the node.
//
//   bench_node --out FILE [--period-us 1000] [--no-run] [--max-seconds 60]
//
// --no-run: after the start, run() is never called again (nothing delivered, the log
// never written).
//
// Prints READY on standard error once subscribed. SIGUSR1 notes a mark (time, CPU,
// counts, memory; prints MARKED); SIGTERM or SIGINT ends the run, after which the counts
// and the marks go to FILE as JSON.

#include <algorithm>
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
// Longest sleep between looks at the stop and mark requests.
constexpr auto LOOK_PERIOD = std::chrono::milliseconds(1);

} // namespace

int main(int argc, char** argv)
{
    requireOnlyLoopback("bench_node");
    auto const options = parseOptions(argc, argv);
    std::string const out = option(options, "out", "");
    auto const period = std::chrono::microseconds(static_cast<long>(numberOption(options, "period-us", 1000)));
    double const maxSeconds = numberOption(options, "max-seconds", 60);
    bool const running = options.count("no-run") == 0;
    if (out.empty()) {
        std::cerr << "usage: bench_node --out FILE [--period-us P] [--no-run] [--max-seconds S]" << std::endl;
        return 2;
    }
    installStopHandlers();

    std::vector<Mark> marks;
    std::uint64_t callbacks = 0;
    std::uint64_t passes = 0;
    std::uint64_t frames = 0;
    std::uint64_t datagrams = 0;
    std::int64_t firstNs = 0;
    std::int64_t lastNs = 0;
    {
        auto* counting = new CountingConnector(
            new ASIOConnector(Receiver::MULTICAST_GROUP, Receiver::PORT, Receiver::PORT));
        Receiver receiver(MIN_CONFIG_REVISION, counting, NO_NODE_ID);
        subscribeCounting(receiver, constantIdentifiers(), &callbacks);
        receiver.run(true);
        std::cerr << "READY" << std::endl;

        auto const deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(maxSeconds);
        auto next = std::chrono::steady_clock::now();
        int marksSeen = 0;
        while (!stopRequested.load() && std::chrono::steady_clock::now() < deadline) {
            auto now = std::chrono::steady_clock::now();
            if (running && now >= next) {
                receiver.run(true);
                ++passes;
                next += period;
                now = std::chrono::steady_clock::now();
                if (next < now)
                    next = now;
            }
            if (marksRequested.load() != marksSeen) {
                marksSeen = marksRequested.load();
                marks.push_back(takeMark(counting->frames(), counting->datagrams(), callbacks));
                std::cerr << "MARKED" << std::endl;
            }
            std::this_thread::sleep_until(running ? std::min(next, now + LOOK_PERIOD) : now + LOOK_PERIOD);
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
         << ", \"vm_hwm_kb\": " << statusKilobytes("VmHWM") << ", \"vm_rss_kb\": " << statusKilobytes("VmRSS")
         << ", \"marks\": " << marksJson(marks) << "}\n";
    return file ? 0 : 1;
}
