// The one assertion family of kova_events. A failed check writes one
// "EXCEPTION: ..." line to DbgOutput (level 3, with the caller's source
// path, line and function) and aborts the process. Each macro stringifies
// the expression as written, so the line names the failed call:
//
//   KOVA_CHECK_ZERO(pthread_mutex_lock(&subscription_mutex));  // "EXCEPTION: %s = %d"
//   KOVA_CHECK(fd >= 0);           // "EXCEPTION: %s = %d" with 0
//   KOVA_FAIL_VALUE("fd", fd);     // "EXCEPTION: %s = %d" with a text and value of our own
//   KOVA_CHECK_NOT_NULL(s_entry);  // "EXCEPTION: %s is NULL"
//   KOVA_CHECK_EQ(Thread_Count(), 1);  // "EXCEPTION: expected %s, got %s = %d"
//   KOVA_CHECK_CLOSE(close(fd));   // EBADF: "EXCEPTION: %s ended with EBADF" + abort;
//                                  // other errno: "%s = %d; errno=%d", errno kept
//
// Every macro evaluates its expression exactly once. Any thread.
#pragma once

#include <cerrno>

#include "em_rest/events/kovaEventSubsystem/kova_log.h"

[[noreturn]] void kova_fail_value(const char *source, int line, const char *func, const char *text,
                                  long long value);
[[noreturn]] void kova_fail_null(const char *source, int line, const char *func, const char *text);
[[noreturn]] void kova_fail_expected(const char *source, int line, const char *func,
                                     const char *expected, const char *text, long long value);
// A close-type call `text` returned `result` with `err` in errno: aborts on
// EBADF, otherwise logs the non-fatal line and restores errno to `err`.
void kova_close_failed(const char *source, int line, const char *func, const char *text,
                       long long result, int err);

#define KOVA_CHECK_ZERO(expr)                                                        \
  do {                                                                               \
    long long kova_r_ = (long long)(expr);                                           \
    if (kova_r_ != 0) kova_fail_value(KOVA_LOG_SOURCE, __LINE__, __func__, #expr, kova_r_); \
  } while (0)

#define KOVA_CHECK(cond)                                                             \
  do {                                                                               \
    if (!(cond)) kova_fail_value(KOVA_LOG_SOURCE, __LINE__, __func__, #cond, 0);     \
  } while (0)

// For checks whose message names something other than the tested
// expression, e.g. KOVA_FAIL_VALUE("fd", fd) after a failed socket().
#define KOVA_FAIL_VALUE(text, value) \
  kova_fail_value(KOVA_LOG_SOURCE, __LINE__, __func__, (text), (long long)(value))

// For comparisons whose message names other texts than the expressions.
#define KOVA_FAIL_EXPECTED(expected_text, text, value) \
  kova_fail_expected(KOVA_LOG_SOURCE, __LINE__, __func__, (expected_text), (text), (long long)(value))

#define KOVA_CHECK_NOT_NULL(ptr)                                                     \
  do {                                                                               \
    if ((ptr) == nullptr) kova_fail_null(KOVA_LOG_SOURCE, __LINE__, __func__, #ptr); \
  } while (0)

#define KOVA_CHECK_EQ(expr, expected)                                                \
  do {                                                                               \
    long long kova_r_ = (long long)(expr);                                           \
    if (kova_r_ != (long long)(expected))                                            \
      kova_fail_expected(KOVA_LOG_SOURCE, __LINE__, __func__, #expected, #expr, kova_r_); \
  } while (0)

#define KOVA_CHECK_CLOSE(expr)                                                       \
  do {                                                                               \
    long long kova_r_ = (long long)(expr);                                           \
    if (kova_r_ != 0)                                                                \
      kova_close_failed(KOVA_LOG_SOURCE, __LINE__, __func__, #expr, kova_r_, errno); \
  } while (0)
