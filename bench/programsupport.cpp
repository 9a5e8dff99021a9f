#include "bench/programsupport.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

long statusKilobytes(char const* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string const prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

} // namespace Bench
} // namespace Zelk
