#pragma once

#include "log/logwriter.h"

// The console sink: one line per entry on standard output, "[INFO] " style prefix, no
// time stamp. Writing a Fail entry ends the process with exit status 1 after its line is
// flushed; severities outside L_FAIL..L_INFO print "[FAIL-undefined] " and carry on.
class ConsoleLogger : public Zelk::LogWriter
{
public:
    void writeString(Zelk::LogEntry const& entry) override;

    // The text a line of `severity` starts with: "[INFO] " and the like.
    static char const* prefixOf(int severity);
};
