#include "log/defaultlogger.h"

#include <mutex>
#include <thread>
#include <utility>

#include "log/consolelogger.h"
#include "log/neverdestroyed.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <unistd.h>
#endif

namespace Zelk {

namespace {

// Posts under way to the installed writer, counted apart by the parity of the number of
// writer swaps made when they read the writer. A swap waits for the count of its own
// parity only: posts that began after it read the new writer and count in the other one.
std::atomic<std::uint64_t> s_swaps{0};
std::atomic<std::size_t> s_posting[2] = {};
// One swap at a time: a swap must not start before the one before it has waited. Never
// destroyed, as the fork handlers that take it may run while the process exits.
std::mutex& swapLock()
{
    static NeverDestroyed<std::mutex> lock;
    return lock.get();
}

// The batch open on this thread, null when none.
thread_local Singleton::PostBatch* t_openBatch = nullptr;

// One post to the installed writer: counted before the writer is read, until its entries
// are queued. In between it takes the writer's queue lock and nothing else: no user code
// runs and nothing waits for a swap, so a swap that waits for it cannot deadlock.
class Pin
{
public:
    Pin() noexcept
    {
        // A swap either sees the count and waits, or came before it and is seen by the
        // second reading: the writer read after it is then the new one.
        for (;;) {
            std::uint64_t const swaps = s_swaps.load();
            m_slot = swaps & 1;
            s_posting[m_slot].fetch_add(1);
            if (s_swaps.load() == swaps)
                return;
            s_posting[m_slot].fetch_sub(1);
        }
    }
    ~Pin() { s_posting[m_slot].fetch_sub(1); }

    Pin(Pin const&) = delete;
    Pin& operator=(Pin const&) = delete;

private:
    std::size_t m_slot;
};

} // namespace

std::atomic<LogWriter*> Singleton::writer_{nullptr};

void Singleton::setLogger(LogWriter* writer)
{
    if (holdingForFork()) {
        swapWhileHoldingForFork(writer);
        return;
    }
    std::lock_guard<std::mutex> const lock(swapLock());
    replaceWriter(writer);
}

void Singleton::replaceWriter(LogWriter* writer)
{
    writer_.store(writer);
    std::size_t const slot = s_swaps.fetch_add(1) & 1;
    // Only posts that may have read the replaced writer count here, each a few queue
    // operations long; a drain or an open batch is none of them.
    while (s_posting[slot].load() != 0)
        std::this_thread::yield();
}

LogWriter* Singleton::getLogger()
{
    // The default is made on the first call even when a writer is installed.
    LogWriter* const fallback = defaultLogger();
    LogWriter* const installed = writer_.load(std::memory_order_acquire);
    return installed != nullptr ? installed : fallback;
}

LogWriter* Singleton::defaultLogger()
{
    // Built in static storage and never destroyed: threads that still log while the
    // process exits must find it intact. The magic static makes the construction
    // happen once, and again on the next call if it threw. A pointer, so that the
    // call that finds it made (every log statement's) is a test and a load.
    alignas(ConsoleLogger) static unsigned char storage[sizeof(ConsoleLogger)];
    static ConsoleLogger* const logger = new (storage) ConsoleLogger();
    return logger;
}

// ---- Fork --------------------------------------------------------------------------

namespace {

// The writers whose queues are held across a fork, until the parent's or the child's step.
LogWriter* s_heldAcrossFork[2] = {};
// The thread that forks, from our prepare step until our parent's or child's step; none
// otherwise. The program's own fork handlers run on it in between.
std::atomic<std::thread::id> s_forkingThread{};

#if !defined(_WIN32)
// The process that forks: a handler of the child's finds another. Used by that thread only.
pid_t s_forkingProcess = 0;
#endif

} // namespace

#if defined(_WIN32)
int const Singleton::forkHandlers_ = 0; // no fork()
#else
int const Singleton::forkHandlers_ =
    ::pthread_atfork(&Singleton::beforeFork, &Singleton::afterForkInParent, &Singleton::afterForkInChild);
#endif

bool Singleton::holdingForFork() noexcept
{
    // No other thread's id is ever found there: only the forking thread stores its own,
    // and clears it before it lets go.
    return s_forkingThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void Singleton::holdWritersForFork() noexcept
{
    // The default is made here if it does not exist yet: a fork during its construction
    // would leave the child waiting for a construction no thread of it makes. A child of
    // a process whose default could not be made gets none held.
    LogWriter* fallback = nullptr;
    try {
        fallback = defaultLogger();
    } catch (...) {
    }
    LogWriter* const installed = writer_.load();
    s_heldAcrossFork[0] = fallback;
    s_heldAcrossFork[1] = installed != fallback ? installed : nullptr;
    // Nothing holds a queue lock while it waits for anything: these waits end.
    for (LogWriter* writer : s_heldAcrossFork)
        if (writer != nullptr)
            writer->holdForFork();
}

void Singleton::releaseWritersAfterFork() noexcept
{
    for (LogWriter* writer : s_heldAcrossFork)
        if (writer != nullptr)
            writer->releaseAfterFork();
}

void Singleton::forgetOtherThreadsPosts() noexcept
{
    // The child has only the thread that forked, which was inside no post: the counts
    // are the parent's other threads', which the child does not have and no swap of
    // its own may wait for.
    s_posting[0].store(0);
    s_posting[1].store(0);
}

void Singleton::swapWhileHoldingForFork(LogWriter* writer) noexcept
{
    // A program's own fork handler, which runs while this thread holds the swap lock
    // and the writers' queues: the swap lock is ours already, and posts under way to the
    // replaced writer may need its queue before the swap can end.
#if !defined(_WIN32)
    if (::getpid() != s_forkingProcess)
        forgetOtherThreadsPosts();
#endif
    releaseWritersAfterFork();
    replaceWriter(writer);
    holdWritersForFork();
}

void Singleton::beforeFork() noexcept
{
    // No swap under way, and none can start: the installed writer stays as read here.
    swapLock().lock();
    holdWritersForFork();
#if !defined(_WIN32)
    s_forkingProcess = ::getpid();
#endif
    s_forkingThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void Singleton::afterForkInParent() noexcept
{
    s_forkingThread.store(std::thread::id(), std::memory_order_relaxed);
    releaseWritersAfterFork();
    swapLock().unlock();
}

void Singleton::afterForkInChild() noexcept
{
    forgetOtherThreadsPosts();
    afterForkInParent();
}

void Singleton::postText(int severity, std::string_view text)
{
    if (PostBatch* const batch = t_openBatch) {
        batch->makeRoom();
        QueuedLogEntry copy;
        try {
            copy = QueuedLogEntry(severity, batch->timestamp(), text);
        } catch (std::bad_alloc const&) {
            ++batch->m_droppedOutOfMemory;
            return;
        }
        batch->keep(std::move(copy));
        return;
    }
    Pin const pin;
    getLogger()->postText(severity, text);
}

void Singleton::postDeferred(int severity, ComposeMessage compose, std::uint32_t first, std::uint32_t second)
{
    if (PostBatch* const batch = t_openBatch) {
        batch->makeRoom();
        batch->keep(QueuedLogEntry(severity, batch->timestamp(), compose, first, second));
        return;
    }
    Pin const pin;
    getLogger()->postDeferred(severity, compose, first, second);
}

Singleton::PostBatch::PostBatch()
{
    // The default exists before anything is kept.
    defaultLogger();
    if (t_openBatch == nullptr) {
        t_openBatch = this;
        m_open = true;
    }
}

void Singleton::PostBatch::end()
{
    m_open = false;
    t_openBatch = nullptr;
    if (m_count != 0 || m_droppedOutOfMemory != 0)
        flush();
}

std::time_t Singleton::PostBatch::timestamp()
{
    if (!m_stamped) {
        m_timestamp = LogWriter::timestampNow();
        m_stamped = true;
    }
    return m_timestamp;
}

void Singleton::PostBatch::makeRoom()
{
    if (m_count == kCapacity)
        flush();
}

void Singleton::PostBatch::keep(QueuedLogEntry&& entry) noexcept
{
    ::new (entries() + m_count) QueuedLogEntry(std::move(entry));
    ++m_count;
}

void Singleton::PostBatch::flush()
{
    std::size_t const count = std::exchange(m_count, 0);
    std::size_t const droppedOutOfMemory = std::exchange(m_droppedOutOfMemory, 0);
    m_stamped = false;
    QueuedLogEntry* const kept = entries();
    // Pushed entries own nothing any more; refused ones and, on the lock error, all of
    // them are dropped here.
    struct Release
    {
        QueuedLogEntry* entries;
        std::size_t count;
        ~Release()
        {
            for (std::size_t i = 0; i < count; ++i)
                entries[i].~QueuedLogEntry();
        }
    } const release{kept, count};
    if (count == 0 && droppedOutOfMemory == 0)
        return;
    Pin const pin;
    LogWriter& writer = *getLogger();
    if (droppedOutOfMemory != 0)
        writer.m_droppedOutOfMemory.fetch_add(droppedOutOfMemory, std::memory_order_relaxed);
    writer.postAll(kept, count);
}

} // namespace Zelk
