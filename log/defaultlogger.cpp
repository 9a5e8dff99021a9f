#include "log/defaultlogger.h"

#include <new>

#include "log/consolelogger.h"

namespace Zelk {

std::atomic<LogWriter*> Singleton::writer_{nullptr};

void Singleton::setLogger(LogWriter* writer)
{
    writer_.store(writer, std::memory_order_release);
}

LogWriter* Singleton::getLogger()
{
    // Built in static storage and never destroyed: threads that still log while the
    // process exits must find it intact. The magic static makes the construction
    // happen once, and again on the next call if it threw.
    alignas(ConsoleLogger) static unsigned char storage[sizeof(ConsoleLogger)];
    static ConsoleLogger* const logger = new (storage) ConsoleLogger();

    LogWriter* const installed = writer_.load(std::memory_order_acquire);
    return installed != nullptr ? installed : logger;
}

} // namespace Zelk
