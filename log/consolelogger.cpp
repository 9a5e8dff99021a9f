/*
 * Turns each log entry into one severity-prefixed line on standard output, flushed at once, and
 * ends the process with status 1 after printing a Fail entry.
 */
#include "log/consolelogger.h"

#include <cstdlib>
#include <iostream>
#include <string>

char const* ConsoleLogger::prefixOf(int severity)
{
    switch (severity) {
    case Zelk::L_FAIL:
        return "[FAIL] ";
    case Zelk::L_ERROR:
        return "[ERROR] ";
    case Zelk::L_WARN:
        return "[WARN] ";
    case Zelk::L_INFO:
        return "[INFO] ";
    default:
        return "[FAIL-undefined] ";
    }
}

void ConsoleLogger::writeString(Zelk::LogEntry const& entry)
{
    // One write per line keeps lines whole when several threads drain at once.
    std::string line = prefixOf(entry.severity);
    line += entry.message;
    line += '\n';
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();

    // The flush above comes first, so the Fail line is already printed when the process ends.
    if (entry.severity == Zelk::L_FAIL)
        std::exit(1);
}
