#include "injectedfault.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>

// This test binary interposes operator new and pthread_mutex_lock: they forward to the
// next definition (the C++ runtime's, a sanitizer's, the C library's) unless a fault is
// armed on the calling thread. Delete is not replaced, so it still pairs with the
// forwarded allocations.

namespace {

thread_local bool t_failAllocation = false;
thread_local bool t_failLock = false;

// Looked up on first use; threads racing here store the same address.
template <typename Function>
Function next(std::atomic<Function>& cache, char const* name)
{
    Function function = cache.load(std::memory_order_acquire);
    if (function == nullptr) {
        function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        cache.store(function, std::memory_order_release);
    }
    return function;
}

using NewFunction = void* (*)(std::size_t);
using LockFunction = int (*)(pthread_mutex_t*);

std::atomic<NewFunction> g_nextNew{nullptr};
std::atomic<LockFunction> g_nextLock{nullptr};

// The mangled name of operator new(std::size_t) for this target's size_t.
constexpr char const* OPERATOR_NEW = sizeof(std::size_t) == 8 ? "_Znwm" : "_Znwj";

} // namespace

void* operator new(std::size_t size)
{
    if (t_failAllocation) {
        t_failAllocation = false;
        throw std::bad_alloc();
    }
    return next(g_nextNew, OPERATOR_NEW)(size);
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept
{
    if (t_failLock) {
        t_failLock = false;
        return EINVAL;
    }
    return next(g_nextLock, "pthread_mutex_lock")(mutex);
}

namespace Zelk {
namespace testing {

InjectedFault::InjectedFault(Kind kind) : m_kind(kind)
{
    (m_kind == OUT_OF_MEMORY ? t_failAllocation : t_failLock) = true;
}

InjectedFault::~InjectedFault()
{
    (m_kind == OUT_OF_MEMORY ? t_failAllocation : t_failLock) = false;
}

bool InjectedFault::fired() const
{
    return !(m_kind == OUT_OF_MEMORY ? t_failAllocation : t_failLock);
}

} // namespace testing
} // namespace Zelk
