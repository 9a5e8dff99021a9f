#pragma once

// What the tests that fork share: whether a child may live on, and its wait status.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Zelk {
namespace Test {

// The sanitizers' runtimes of this toolchain are not fork-safe themselves: a child of a
// process with threads may hang in AddressSanitizer's allocator, and ThreadSanitizer
// refuses the threads a child makes. There such a child only exits, which still runs the
// fork handlers in both processes while the parent's threads go on.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool CHILD_LIVES = false;
#else
constexpr bool CHILD_LIVES = true;
#endif

// Forks a child that lives `life` (where CHILD_LIVES is false it only exits with 0) and
// waits for it: the child's wait status, or -1 when fork or waitpid failed. `life`
// returns the child's exit status.
template <typename Life>
int forkAndWait(Life const& life)
{
    pid_t const child = ::fork();
    if (child == 0)
        ::_exit(CHILD_LIVES ? life() : 0);
    int status = 0;
    if (child == -1 || ::waitpid(child, &status, 0) != child)
        return -1;
    return status;
}

// Whether a wait status is that of a child that exited with 0.
inline bool exitedWell(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace Test
} // namespace Zelk
