#pragma once

#include "log/defaultlogger.h"
#include "log/logwriter.h"

namespace Zelk {
namespace Test {

// Installs `writer` as the process-wide log writer for the lifetime of the object, then
// the default again.
class ScopedLogger
{
public:
    explicit ScopedLogger(LogWriter* writer) { Singleton::setLogger(writer); }
    ~ScopedLogger() { Singleton::setLogger(nullptr); }
    ScopedLogger(ScopedLogger const&) = delete;
    ScopedLogger& operator=(ScopedLogger const&) = delete;
};

} // namespace Test
} // namespace Zelk
