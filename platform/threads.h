// Named threads.
#pragma once

#include <pthread.h>

extern "C" {
using thread_fn = void *(*)(void *);

// Starts a joinable thread named `name` (as shown in /proc/<pid>/task/*/comm,
// truncated there to 15 characters; GetThreadName returns the full name).
// `attr` may be NULL. Returns 0 on success, an errno value otherwise.
int Create_Thread(pthread_t *thread, const pthread_attr_t *attr, thread_fn fn, void *arg,
                  const char *name);
// Same, detached. Returns 0 on success.
int Create_Thread_Detached(thread_fn fn, void *arg, const char *name);

// Writes the calling thread's name, NUL-terminated, at most `size` bytes.
// Threads not started here are named after /proc's comm ("main" thread:
// the program name).
void GetThreadName(char *buf, int size);

// Number of threads of the process (from /proc/self/status), without the
// threads of a user-mode emulator that runs the program.
int Thread_Count(void);
// Writes one debug line per thread of the process (tid and name).
void Log_Threads(void);

// Initialises a condition variable on the monotonic clock. Returns 0 or an
// errno value.
int _zel_cond_init(pthread_cond_t *cond);
}
