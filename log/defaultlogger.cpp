#include "log/defaultlogger.h"

#include <cstdint>
#include <new>
#include <thread>

#include "log/consolelogger.h"

namespace Zelk {

namespace {

// Batches on the installed writer, counted apart by the parity of the number of writer
// swaps made when they chose their writer. A swap waits for the count of its own parity
// only: batches that began after it chose the new writer and count in the other one.
std::atomic<std::uint64_t> s_swaps{0};
std::atomic<std::size_t> s_openBatches[2] = {};
// This thread's own share of each count: a swap made inside a batch cannot wait for it.
thread_local std::size_t t_heldBatches[2] = {};
// One swap at a time: a swap must not start before the one before it has waited.
std::atomic_flag s_swapping = ATOMIC_FLAG_INIT;

} // namespace

std::atomic<LogWriter*> Singleton::writer_{nullptr};

void Singleton::setLogger(LogWriter* writer)
{
    while (s_swapping.test_and_set(std::memory_order_acquire))
        std::this_thread::yield();
    writer_.store(writer);
    std::size_t const slot = s_swaps.fetch_add(1) & 1;
    // Batches are a few frames long.
    while (s_openBatches[slot].load() > t_heldBatches[slot])
        std::this_thread::yield();
    s_swapping.clear(std::memory_order_release);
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

Singleton::PostBatch::Hold::Hold()
{
    // Counted first, then the writer chosen: a swap either sees the count and waits, or
    // came before the choice and is seen by it. A swap between the two readings of the
    // swap count leaves the choice in doubt: then again.
    for (;;) {
        std::uint64_t const swaps = s_swaps.load();
        m_slot = swaps & 1;
        s_openBatches[m_slot].fetch_add(1);
        try {
            m_writer = getLogger();
        } catch (...) {
            s_openBatches[m_slot].fetch_sub(1);
            throw;
        }
        if (s_swaps.load() == swaps)
            break;
        s_openBatches[m_slot].fetch_sub(1);
    }
    ++t_heldBatches[m_slot];
}

void Singleton::PostBatch::Hold::release() noexcept
{
    if (!m_held)
        return;
    m_held = false;
    --t_heldBatches[m_slot];
    s_openBatches[m_slot].fetch_sub(1);
}

Singleton::PostBatch::PostBatch()
    : m_hold()
    , m_batch(m_hold.writer())
{
}

Singleton::PostBatch::~PostBatch() = default;

void Singleton::PostBatch::close()
{
    // Given back however the closing ends.
    struct Release
    {
        ~Release() { hold.release(); }
        Hold& hold;
    } const release{m_hold};
    m_batch.close();
}

} // namespace Zelk
