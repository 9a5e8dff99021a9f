#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

// Bytes between two members that threads on different cores write, so that they do not
// share a cache line.
constexpr std::size_t CACHE_LINE_SIZE = 64;

// Locking policy of concurrent_queue: two Boost.Thread mutexes, one for the back (pushes)
// and one for the front (pops), so that a poster never waits for a drainer nor the other
// way round. Constructing it throws boost::thread_resource_error when a mutex cannot be
// created.
class BoostThreaded
{
public:
    using mutex_type = boost::mutex;

    mutex_type& back_mutex() { return m_back; }
    mutex_type& front_mutex() { return m_front; }

private:
    alignas(CACHE_LINE_SIZE) boost::mutex m_back;  // serialises pushes
    alignas(CACHE_LINE_SIZE) boost::mutex m_front; // serialises pops
};

// First-in first-out queue that any thread may push to and pop from. Pushes hold the
// back lock only while one element (or one run of them) is moved in, pops the front
// lock only while one is moved out; a push and a pop meet only on the element slots they
// publish with a release and read with an acquire. The elements are kept in blocks of a
// few kilobytes, allocated while the queue grows and freed as the pops empty them, so
// that a push allocates only once a block.
template <typename T, typename Locking>
class concurrent_queue
{
public:
    static constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();

    // Throws std::bad_alloc, or what the locking policy's constructor throws.
    concurrent_queue() : m_back(new Segment), m_front(m_back) {}

    // Destroys the elements still queued.
    ~concurrent_queue()
    {
        while (m_front != nullptr) {
            Segment* const next = m_front->next.load(std::memory_order_relaxed);
            std::size_t const end = m_front->published.load(std::memory_order_relaxed);
            for (std::size_t i = m_frontIndex; i < end; ++i)
                m_front->slot(i)->~T();
            delete m_front;
            m_front = next;
            m_frontIndex = 0;
        }
    }

    concurrent_queue(concurrent_queue const&) = delete;
    concurrent_queue& operator=(concurrent_queue const&) = delete;

    // Moves `value` in at the back and returns true, unless `limit` elements or more are
    // queued (pushed and not yet popped): then counts the push as refused, returns false
    // and leaves `value` alone. Throws std::bad_alloc when a new block cannot be
    // allocated, or the thread library's lock error; the queue is then unchanged.
    bool push(T&& value, std::size_t limit = UNLIMITED)
    {
        return underLock(m_locking.back_mutex(), [&] { return pushLocked(std::move(value), limit); });
    }

    // Pushes values[0], values[1], ... in order under one hold of the back lock, each as
    // push(std::move(values[i]), limitOf(values[i])) would, and returns `count`. When a
    // new block cannot be allocated it stops there and returns the index of the value
    // not pushed (left alone, not counted as refused); those behind it are not tried.
    // Throws the thread library's lock error, and then pushes none.
    template <typename LimitOf>
    std::size_t push(T* values, std::size_t count, LimitOf limitOf)
    {
        return underLock(m_locking.back_mutex(), [&] {
            for (std::size_t i = 0; i < count; ++i) {
                try {
                    pushLocked(std::move(values[i]), limitOf(values[i]));
                } catch (std::bad_alloc const&) {
                    return i;
                }
            }
            return count;
        });
    }

    // The pushes refused for their limit since the last call; counting starts again from
    // 0. Throws the thread library's lock error.
    std::size_t take_refused()
    {
        return underLock(m_locking.back_mutex(), [&] { return std::exchange(m_refused, 0); });
    }

    // Takes the back lock, then the front lock, for a fork (pthread_atfork): a child
    // then finds no element half moved and no lock held by a thread it does not have.
    // Until unlock_both() the thread that holds them pushes and pops as if they were
    // free, as the fork's other handlers run on it; other threads wait. unlock_both()
    // gives both back, in the parent and in the child (where that thread lives on).
    void lock_both()
    {
        m_locking.back_mutex().lock();
        m_locking.front_mutex().lock();
        m_heldForFork.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock_both()
    {
        m_heldForFork.store(std::thread::id(), std::memory_order_relaxed);
        m_locking.front_mutex().unlock();
        m_locking.back_mutex().unlock();
    }

    // Moves the oldest element into `out` and returns true; returns false at once,
    // leaving `out` untouched, when the queue is empty. Throws the thread library's lock
    // error.
    bool try_pop(T& out)
    {
        return underLock(m_locking.front_mutex(), [&] { return popLocked(out); });
    }

private:
    using mutex_type = typename Locking::mutex_type;

    // Runs `step` under `mutex`, or as it is on the thread that holds both locks for a
    // fork: one test on every other path.
    template <typename Step>
    auto underLock(mutex_type& mutex, Step const& step)
    {
        if (heldForForkByThisThread())
            return step();
        boost::lock_guard<mutex_type> const lock(mutex);
        return step();
    }

    bool heldForForkByThisThread() const
    {
        // No other thread's id is ever found there: a thread stores only its own, and
        // clears it before it lets go. Asked for its id only while one holds them.
        std::thread::id const holder = m_heldForFork.load(std::memory_order_relaxed);
        return holder != std::thread::id() && holder == std::this_thread::get_id();
    }

    // try_pop with the front lock held.
    bool popLocked(T& out)
    {
        for (;;) {
            if (m_frontIndex == m_frontSeen)
                m_frontSeen = m_front->published.load(std::memory_order_acquire);
            if (m_frontIndex < m_frontSeen)
                break;
            if (m_frontIndex < Segment::CAPACITY)
                return false;
            Segment* const next = m_front->next.load(std::memory_order_acquire);
            if (next == nullptr)
                return false;
            delete m_front;
            m_front = next;
            m_frontIndex = 0;
            m_frontSeen = 0;
        }
        T* const element = m_front->slot(m_frontIndex);
        out = std::move(*element);
        element->~T();
        ++m_frontIndex;
        m_popped.store(m_popped.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        return true;
    }

    // push with the back lock held.
    bool pushLocked(T&& value, std::size_t limit)
    {
        if (m_pushed - m_poppedSeen >= limit) {
            // The count taken at an earlier push can only be too high: look again.
            m_poppedSeen = m_popped.load(std::memory_order_acquire);
            if (m_pushed - m_poppedSeen >= limit) {
                ++m_refused;
                return false;
            }
        }
        std::size_t index = m_back->published.load(std::memory_order_relaxed);
        if (index == Segment::CAPACITY) {
            Segment* const fresh = new Segment;
            // After this store the block is the front's: no push touches it again.
            m_back->next.store(fresh, std::memory_order_release);
            m_back = fresh;
            index = 0;
        }
        ::new (m_back->slot(index)) T(std::move(value));
        m_back->published.store(index + 1, std::memory_order_release);
        ++m_pushed;
        return true;
    }

    static_assert(std::is_nothrow_move_constructible<T>::value && std::is_nothrow_move_assignable<T>::value,
                  "elements move in and out while a lock is held");

    // A block of element slots, filled from the first by pushes and emptied from the
    // first by pops.
    struct Segment
    {
        static constexpr std::size_t BYTES = 4096;
        static constexpr std::size_t HEADER = 2 * sizeof(std::size_t);
        static constexpr std::size_t CAPACITY = (BYTES - HEADER) / sizeof(T) > 0 ? (BYTES - HEADER) / sizeof(T) : 1;

        T* slot(std::size_t index) { return std::launder(reinterpret_cast<T*>(storage) + index); }

        // Slots [0, published) hold elements pushed; stored only under the back lock.
        std::atomic<std::size_t> published{0};
        // The block after this one, set under the back lock once this one is full; owned
        // by the queue.
        std::atomic<Segment*> next{nullptr};
        alignas(T) unsigned char storage[CAPACITY * sizeof(T)];
    };

    Locking m_locking;
    // The thread that holds both locks for a fork, else none.
    std::atomic<std::thread::id> m_heldForFork{};

    // Guarded by the back lock.
    alignas(CACHE_LINE_SIZE) Segment* m_back; // where pushes go; owned
    std::size_t m_pushed = 0;                 // elements pushed so far
    std::size_t m_poppedSeen = 0;             // m_popped as last read: never above it
    std::size_t m_refused = 0;                // pushes refused since take_refused

    // Guarded by the front lock, except m_popped, which pushes read.
    alignas(CACHE_LINE_SIZE) Segment* m_front; // where pops take from; owned
    std::size_t m_frontIndex = 0;              // next slot to pop in m_front
    std::size_t m_frontSeen = 0;               // m_front's published as last read
    std::atomic<std::size_t> m_popped{0};      // elements popped so far
};
