#pragma once

#include <new>
#include <utility>

namespace Zelk {

// Holds a T in its own storage and never destroys it: for a static that threads and fork
// handlers may still use while the process exits and the other statics are destroyed.
// Trivially destructible, so that no destructor is registered for the static at all.
template <typename T>
class NeverDestroyed
{
public:
    // Throws what T's constructor throws; as a function-local static, the next call of
    // its function then tries again.
    template <typename... Args>
    explicit NeverDestroyed(Args&&... args)
    {
        ::new (static_cast<void*>(m_storage)) T(std::forward<Args>(args)...);
    }

    NeverDestroyed(NeverDestroyed const&) = delete;
    NeverDestroyed& operator=(NeverDestroyed const&) = delete;

    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(m_storage)); }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

} // namespace Zelk
