/*
 * Implements the helpers shared by the socket benchmarks. The signal handlers only touch two
 * atomics that each program's loop polls: SIGTERM and SIGINT set the stop flag, and SIGUSR1 bumps
 * a counter that the loop compares with the marks it has already taken. takeMark bundles the clock
 * and /proc readings with a program's counts, and marksJson writes them out at the end.
 */
#include "bench/programsupport.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <time.h>

namespace Zelk {
namespace Bench {

std::atomic<bool> stopRequested{false};
std::atomic<int> marksRequested{0};

namespace {

void onStop(int) { stopRequested.store(true); }
void onMark(int) { marksRequested.fetch_add(1); }

void install(int signal, void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART
    ::sigaction(signal, &action, nullptr);
}

} // namespace

std::map<std::string, std::string> parseOptions(int argc, char** argv)
{
    std::map<std::string, std::string> result;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        // A value is taken only when the next argument does not start with "--", so "--decode
        // --port 1" gives decode "1" and port "1"; a repeated name keeps its last value.
        if (name.rfind("--", 0) != 0)
            continue;
        name = name.substr(2);
        if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
            result[name] = argv[++i];
        else
            result[name] = "1";
    }
    return result;
}

std::string option(std::map<std::string, std::string> const& options, std::string const& name,
                   std::string const& fallback)
{
    auto const it = options.find(name);
    return it == options.end() ? fallback : it->second;
}

double numberOption(std::map<std::string, std::string> const& options, std::string const& name,
                    double fallback)
{
    auto const it = options.find(name);
    // strtod gives 0 for text that is not a number, so a malformed value becomes 0, not the
    // fallback.
    return it == options.end() ? fallback : std::strtod(it->second.c_str(), nullptr);
}

void installStopHandlers()
{
    install(SIGTERM, onStop);
    install(SIGINT, onStop);
    install(SIGUSR1, onMark);
}

std::int64_t monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t processCpuNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::vector<std::int64_t> threadCpuNs()
{
    // /proc/self/task/TID/schedstat: run time in nanoseconds first.
    std::vector<std::pair<long, std::int64_t>> threads;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(tasks)) {
            // Skips "." and ".."; every other entry is named by a thread id.
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
            std::int64_t ns = 0;
            // A thread that ends between readdir and the open gives no number and is left out.
            if (stat >> ns)
                threads.emplace_back(std::strtol(entry->d_name, nullptr, 10), ns);
        }
        ::closedir(tasks);
    }
    // Sorting the pairs orders them by thread id, so index i matches across two calls only while
    // no thread starts or ends in between.
    std::sort(threads.begin(), threads.end());
    std::vector<std::int64_t> result;
    for (auto const& thread : threads)
        result.push_back(thread.second);
    return result;
}

void waitUntil(std::int64_t targetNs)
{
    // Below this much time to go, spin instead of sleeping: a wake-up is late by more.
    constexpr std::int64_t SPIN_NS = 60000;
    std::int64_t const now = monotonicNs();
    // With the target 1 ms away, it sleeps until 30 µs before it and spins the rest; a target
    // under 60 µs away is spun for entirely, and a past one returns at once.
    if (targetNs - now > SPIN_NS) {
        std::int64_t const wake = targetNs - SPIN_NS / 2;
        timespec ts{static_cast<time_t>(wake / 1000000000), static_cast<long>(wake % 1000000000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
    while (monotonicNs() < targetNs) {
    }
}

Mark takeMark(std::uint64_t frames, std::uint64_t datagrams, std::uint64_t delivered)
{
    return Mark{monotonicNs(), processCpuNs(), frames, datagrams, delivered, statusKilobytes("VmHWM"),
                statusKilobytes("VmRSS")};
}

std::string marksJson(std::vector<Mark> const& marks)
{
    std::ostringstream out;
    out << "[";
    for (std::size_t i = 0; i < marks.size(); ++i) {
        Mark const& m = marks[i];
        // The separator goes before every element but the first, so an empty list gives "[]".
        out << (i ? ", " : "") << "{\"monotonic_ns\": " << m.monotonicNs << ", \"cpu_ns\": " << m.cpuNs
            << ", \"frames\": " << m.frames << ", \"datagrams\": " << m.datagrams
            << ", \"delivered\": " << m.delivered << ", \"vm_hwm_kb\": " << m.vmHwmKb
            << ", \"vm_rss_kb\": " << m.vmRssKb << "}";
    }
    out << "]";
    return out.str();
}

long statusKilobytes(char const* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The colon keeps "VmHWM" from matching a longer field name; strtol skips the spaces after it
    // and stops at " kB".
    std::string const prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

} // namespace Bench
} // namespace Zelk
