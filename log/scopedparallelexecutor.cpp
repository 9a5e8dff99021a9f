#include "log/scopedparallelexecutor.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/lock_guard.hpp>

#include "log/log.h"

namespace Zelk {

namespace {

const long kDefaultRunIntervalMs = 1000;
// Longer intervals would overflow the timer's microsecond arithmetic; a century is
// "never" for any program. It needs 64 bits: where long has 32, every long interval
// (at most about 24.8 days) lies below it.
constexpr std::int64_t kMaxRunIntervalMs = std::int64_t{100} * 365 * 24 * 60 * 60 * 1000;

constexpr char kCallbackFailedText[] = "Periodic executor callback failed: ";
constexpr char kLoopFailedText[] = "Periodic executor event loop failed, executor stopped: ";
constexpr char kUnknownExceptionText[] = "unknown exception";

// One Error line: `text` followed by the exception's own text. Never throws: a line that
// cannot be posted is dropped rather than stopping the executor.
void logError(const char* text, const char* what) noexcept
{
    try {
        Log() << Log::Error << std::string(text) << std::string(what) << Log::endl;
    } catch (...) {
    }
}

boost::posix_time::milliseconds toDuration(long intervalMs)
{
    return boost::posix_time::milliseconds(std::clamp<std::int64_t>(intervalMs, 0, kMaxRunIntervalMs));
}

} // namespace

ScopedParallelExecutor::ScopedParallelExecutor()
    : ScopedParallelExecutor(Callback(), kDefaultRunIntervalMs)
{
}

ScopedParallelExecutor::ScopedParallelExecutor(Callback callback, long intervalMs)
    : m_callback(std::move(callback))
    , m_runInterval(intervalMs)
    , m_work(std::make_unique<boost::asio::io_service::work>(m_ioService))
    , m_timer(m_ioService)
    , m_stop(false)
{
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        armTimer();
    }
    // Started last: if it throws, the members unwind with no thread inside them.
    m_thread = boost::thread(&ScopedParallelExecutor::runIOService, this);
}

ScopedParallelExecutor::~ScopedParallelExecutor()
{
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        m_stop = true;
        boost::system::error_code ignored;
        m_timer.cancel(ignored);
    }
    m_work.reset();
    // join() is an interruption point; an interrupted owner must still wait here.
    boost::this_thread::disable_interruption noInterruption;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void ScopedParallelExecutor::setRunInterval(long intervalMs)
{
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_runInterval = intervalMs;
}

void ScopedParallelExecutor::setCallback(Callback callback)
{
    // The old callback is destroyed outside the lock.
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_callback.swap(callback);
}

void ScopedParallelExecutor::delay(int seconds)
{
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
}

void ScopedParallelExecutor::runFunction()
{
    // A cancelled wait runs the callback too: that is the last run on destruction.
    Callback callback;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        callback = m_callback;
    }
    if (callback) {
        try {
            callback();
        } catch (std::exception const& e) {
            logError(kCallbackFailedText, e.what());
        } catch (...) {
            logError(kCallbackFailedText, kUnknownExceptionText);
        }
    }

    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (!m_stop) {
        armTimer();
    }
}

void ScopedParallelExecutor::runIOService()
{
    // Nothing may leave a thread body: a failed loop ends this thread, not the process.
    try {
        m_ioService.run();
    } catch (std::exception const& e) {
        logError(kLoopFailedText, e.what());
    } catch (...) {
        logError(kLoopFailedText, kUnknownExceptionText);
    }
}

void ScopedParallelExecutor::armTimer()
{
    m_timer.expires_from_now(toDuration(m_runInterval));
    m_timer.async_wait(boost::bind(&ScopedParallelExecutor::runFunction, this));
}

} // namespace Zelk
