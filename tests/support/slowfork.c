/* Preloaded (LD_PRELOAD) by scripts/stress -f MS: every fork() of the process takes MS
 * milliseconds longer, half of them before the fork's handlers run and half after every
 * other prepare handler (the library's among them, while it holds its locks): a fork as
 * slow as on a loaded machine. Tests must pass however long a fork takes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long delayMs(void)
{
    char const* const text = getenv("SLOW_FORK_MS");
    return text != NULL ? atol(text) : 200;
}

static void sleepMs(long ms)
{
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
}

static void beforeFork(void) { sleepMs(delayMs() / 2); }

/* Runs before the program's own constructors, so this prepare step runs after theirs. */
__attribute__((constructor)) static void registerSlowFork(void) { pthread_atfork(beforeFork, NULL, NULL); }

pid_t fork(void)
{
    static pid_t (*realFork)(void);
    if (realFork == NULL)
        realFork = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
    sleepMs(delayMs() - delayMs() / 2);
    return realFork();
}
