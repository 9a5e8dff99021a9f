#pragma once

// Small helpers shared by the socket programs: option parsing, a stop flag set by
// SIGTERM/SIGINT, the monotonic clock, and the process's memory figures.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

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

// Kilobytes from /proc/self/status ("VmHWM", "VmRSS"); -1 when not found.
long statusKilobytes(char const* field);

} // namespace Bench
} // namespace Zelk
