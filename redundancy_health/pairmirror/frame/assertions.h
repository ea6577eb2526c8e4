// The one assertion family of pairmirror. A failed check sends one
// "EXCEPTION: ..." line to DbgOutput only (level 3, never to the private log
// or the flight recorder) and aborts the process. Each macro stringifies the
// expression as written, so the line names the failed call:
//
//   PM_CHECK_ZERO(pthread_mutex_lock(&ctx->rpc_mutex));  // "EXCEPTION: %s = %d"
//   PM_CHECK_NONNEG(g_context.rpc_fd);                    // "EXCEPTION: %s = %d"
//   PM_CHECK(r >= 0);                                     // "EXCEPTION: %s = %d" (0)
//   PM_CHECK_NOT_NULL(entry);                             // "EXCEPTION: %s is NULL"
//   PM_CHECK_EQ(ctx->cur_state, ST_LISTREQ);  // "EXCEPTION: expected %s, got %s = %d"
//   PM_CHECK_CLOSE(fclose(f));  // EBADF: "EXCEPTION: %s ended with EBADF" + abort;
//                               // other errno: "%s = %d; errno=%d", goes on
//
// Every macro evaluates its expression exactly once. Callable from any thread.
#pragma once

#include <cerrno>

[[noreturn]] void pm_fail_value(int line, const char *func, const char *text, long long value);
[[noreturn]] void pm_fail_null(int line, const char *func, const char *text);
[[noreturn]] void pm_fail_expected(int line, const char *func, const char *expected,
                                   const char *text, long long value);
// A close-type call `text` returned `result` with `err` in errno: aborts on
// EBADF, otherwise logs the non-fatal line and returns.
void pm_close_failed(int line, const char *func, const char *text, long long result, int err);

#define PM_CHECK_ZERO(expr)                                          \
  do {                                                               \
    long long pm_r_ = (long long)(expr);                             \
    if (pm_r_ != 0) pm_fail_value(__LINE__, __func__, #expr, pm_r_); \
  } while (0)

#define PM_CHECK_NONNEG(expr)                                       \
  do {                                                              \
    long long pm_r_ = (long long)(expr);                            \
    if (pm_r_ < 0) pm_fail_value(__LINE__, __func__, #expr, pm_r_); \
  } while (0)

#define PM_CHECK(cond)                                        \
  do {                                                        \
    if (!(cond)) pm_fail_value(__LINE__, __func__, #cond, 0); \
  } while (0)

#define PM_CHECK_NOT_NULL(ptr)                                    \
  do {                                                            \
    if ((ptr) == nullptr) pm_fail_null(__LINE__, __func__, #ptr); \
  } while (0)

#define PM_CHECK_EQ(expr, expected)                                  \
  do {                                                               \
    long long pm_r_ = (long long)(expr);                             \
    if (pm_r_ != (long long)(expected))                              \
      pm_fail_expected(__LINE__, __func__, #expected, #expr, pm_r_); \
  } while (0)

#define PM_CHECK_CLOSE(expr)                                                  \
  do {                                                                        \
    long long pm_r_ = (long long)(expr);                                      \
    if (pm_r_ != 0) pm_close_failed(__LINE__, __func__, #expr, pm_r_, errno); \
  } while (0)
