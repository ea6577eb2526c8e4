// A pthread mutex held for one scope, with checked lock and unlock calls:
// a failed pthread_mutex_lock or pthread_mutex_unlock writes the same line
// as EM_CHECK_ZERO(pthread_mutex_lock(<mutex>)) would, e.g.
// "EXCEPTION: pthread_mutex_lock(&ctx->rpc_mutex) = 22", and aborts.
//
//   EM_LOCK_GUARD(held, &ctx->rpc_mutex);  // locked until the scope ends
//   ...
//   held.unlock();                         // early, e.g. before a long call
//   held.lock();                           // and again
//
// The guard belongs to the thread that made it; it unlocks on destruction
// when it holds the mutex. Condition waits take held.mutex(). Needs
// EM_CHECK_SOURCE (platform/checked.h).
#pragma once

#include <pthread.h>

#include "platform/checked.h"

class checked_lock {
 public:
  // Where the guard was made and the call texts of its failure lines.
  struct site {
    const char *source;
    int line;
    const char *func;
    const char *lock_text;    // "pthread_mutex_lock(<mutex as written>)"
    const char *unlock_text;  // "pthread_mutex_unlock(<mutex as written>)"
  };

  // Locks `mutex`.
  checked_lock(pthread_mutex_t *mutex, const site &where) : mutex_(mutex), site_(where) { lock(); }
  ~checked_lock() {
    if (held_) unlock();
  }
  checked_lock(const checked_lock &) = delete;
  checked_lock &operator=(const checked_lock &) = delete;

  void lock() {
    const int r = pthread_mutex_lock(mutex_);
    if (r != 0) em_fail_value(site_.source, site_.line, site_.func, site_.lock_text, r);
    held_ = true;
  }
  void unlock() {
    held_ = false;
    const int r = pthread_mutex_unlock(mutex_);
    if (r != 0) em_fail_value(site_.source, site_.line, site_.func, site_.unlock_text, r);
  }
  pthread_mutex_t *mutex() const { return mutex_; }

 private:
  pthread_mutex_t *mutex_;
  site site_;
  bool held_ = false;
};

// A checked_lock named `name` that holds `mutex` (a pthread_mutex_t *, as
// written in the failure texts) from here to the end of the scope.
#define EM_LOCK_GUARD(name, mutex)                                                   \
  checked_lock name((mutex), checked_lock::site{EM_CHECK_SOURCE, __LINE__, __func__, \
                                                "pthread_mutex_lock(" #mutex ")",    \
                                                "pthread_mutex_unlock(" #mutex ")"})
