#pragma once

#include <atomic>

#include "log/logwriter.h"

namespace Zelk {

// The process-wide log writer: the installed one, else a default ConsoleLogger.
class Singleton
{
public:
    // Installs `writer` (null: back to the default). Any thread. Not owned: it must
    // outlive every Log constructed while it is installed; install another or null
    // before destroying it.
    static void setLogger(LogWriter* writer);

    // The installed writer, else the default ConsoleLogger, created once on the first
    // call (also when one is installed) and never destroyed. Never null. Any thread.
    // Throws boost::thread_resource_error if the default cannot be created; the next
    // call tries again.
    static LogWriter* getLogger();

private:
    static std::atomic<LogWriter*> writer_; // installed writer or null
};

} // namespace Zelk
