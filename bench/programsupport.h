#pragma once

// Small helpers shared by the socket programs: option parsing, a stop flag set by
// SIGTERM/SIGINT, the clocks (monotonic, CPU of the process and of each thread), pacing,
// the process's memory figures, and the marks a runner asks for with SIGUSR1.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Zelk {
namespace Bench {

// "--name value" pairs; a flag without value gets "1". Unknown names are kept.
std::map<std::string, std::string> parseOptions(int argc, char** argv);
std::string option(std::map<std::string, std::string> const& options, std::string const& name,
                   std::string const& fallback);
double numberOption(std::map<std::string, std::string> const& options, std::string const& name,
                    double fallback);

// Set by SIGTERM and SIGINT once installStopHandlers has run. SIGUSR1 counts marks.
extern std::atomic<bool> stopRequested;
extern std::atomic<int> marksRequested;
// Handlers without SA_RESTART, so that a blocking call returns with EINTR.
void installStopHandlers();

// CLOCK_MONOTONIC in nanoseconds: the clock Python's time.monotonic_ns() reads too.
std::int64_t monotonicNs();

// CPU time of the whole process (every thread), in nanoseconds.
std::int64_t processCpuNs();

// CPU nanoseconds of every thread of this process, in the order the threads were made
// (thread id order): the main thread first.
std::vector<std::int64_t> threadCpuNs();

// Waits until CLOCK_MONOTONIC reaches `targetNs`: sleeps while far from it, then spins,
// so that paced sends leave on time.
void waitUntil(std::int64_t targetNs);

// Kilobytes from /proc/self/status ("VmHWM", "VmRSS"); -1 when not found.
long statusKilobytes(char const* field);

// What a program notes when the runner asks (SIGUSR1): the time, the CPU used so far,
// the counts the program keeps, and its memory. The runner takes differences between
// marks, so every program measures the same window.
struct Mark
{
    std::int64_t monotonicNs;
    std::int64_t cpuNs;
    std::uint64_t frames;
    std::uint64_t datagrams;
    std::uint64_t delivered; // values handed to callbacks; frames for a plain reader
    long vmHwmKb;
    long vmRssKb;
};
Mark takeMark(std::uint64_t frames, std::uint64_t datagrams, std::uint64_t delivered);
// The marks as a JSON list.
std::string marksJson(std::vector<Mark> const& marks);

} // namespace Bench
} // namespace Zelk
