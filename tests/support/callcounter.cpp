/*
 * Counts heap allocations and wall-clock reads for every binary this is linked into, per thread,
 * by replacing the global operator new and delete and by defining time() itself. Every new form
 * goes to malloc and every delete form to free, so the counting allocator and the release always
 * match. The two accessors read thread-local counters, so a test sees only what its own thread
 * did.
 */
#include "tests/support/callcounter.h"

#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <new>

namespace {

// thread_local, so allocations and clock reads on other threads never change what this thread
// counts between two readings.
thread_local std::uint64_t allocations = 0;
thread_local std::uint64_t clockReads = 0;

void* allocate(std::size_t size)
{
    ++allocations;
    // A request for zero bytes asks malloc for one, so a successful new always returns a usable
    // non-null pointer.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* allocateOrNull(std::size_t size) noexcept
{
    ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return allocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// The C library's time(), counted; the call goes on to the next definition, so a read
// costs what it always does.
extern "C" std::time_t time(std::time_t* out) noexcept
{
    using TimeFunction = std::time_t (*)(std::time_t*);
    // RTLD_NEXT finds the next time() after this one in lookup order, the C library's; the static
    // is set only on the first call.
    static TimeFunction const next = reinterpret_cast<TimeFunction>(::dlsym(RTLD_NEXT, "time"));
    ++clockReads;
    return next(out);
}

namespace Zelk {
namespace Test {

std::uint64_t allocationsOnThisThread() { return allocations; }

std::uint64_t clockReadsOnThisThread() { return clockReads; }

} // namespace Test
} // namespace Zelk
