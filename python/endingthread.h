#pragma once

#include <chrono>
#include <exception>
#include <thread>

/**
 * A thread that the interpreter ends.
 *
 * While it finalises, the interpreter ends every other thread that wants the
 * interpreter lock back (a thread inside a callback whose Python code gave the
 * lock up for a moment) with pthread_exit, which unwinds the thread's stack: a
 * forced unwind, which carries no C++ exception object. Such a thread has no
 * thread state any more: nothing on it may touch Python again. Nor may the
 * unwind reach the binding library, whose catch-all handler swallows it, sets a
 * Python error without a thread state and aborts the process. So the module's
 * own frames unwind (the Receiver is left as after a callback that raised) and
 * the thread then sleeps where the binding library called the module, until
 * the process exits.
 */
class EndingThread
{
public:
    /// Inside a catch-all handler: whether what unwinds is the thread's end.
    static bool unwinding() noexcept { return !std::current_exception(); }

    /// Inside a catch-all handler: notes the calling thread as ending when it is.
    static void noteIfUnwinding() noexcept
    {
        if (unwinding())
            t_ending = true;
    }

    /// Whether the interpreter ends the calling thread.
    static bool current() noexcept { return t_ending; }

    /// Calls `call`. When the interpreter ends the calling thread inside it, the unwind
    /// ends here and the thread sleeps until the process exits; every exception passes.
    template <typename Call>
    static void parkingAtItsEnd(Call&& call)
    {
        try {
            call();
        } catch (...) {
            if (!unwinding())
                throw;
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(24));
        }
    }

private:
    static inline thread_local bool t_ending = false;
};
