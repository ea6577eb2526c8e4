// The one checked-call facility of the EM's programs. A failed check writes
// one "EXCEPTION: ..." line to DbgOutput (level 3, with the source path of
// the part that checks, the line and the function) and aborts the process.
// Each macro stringifies the expression as written, so the line names the
// failed call:
//
//   EM_CHECK_ZERO(pthread_mutex_lock(&m));  // "EXCEPTION: %s = %d"
//   EM_CHECK_NONNEG(fd);                    // "EXCEPTION: %s = %d"
//   EM_CHECK(fd >= 0);                      // "EXCEPTION: %s = %d" with 0
//   EM_FAIL_VALUE("fd", fd);                // "EXCEPTION: %s = %d", own text and value
//   EM_CHECK_NOT_NULL(entry);               // "EXCEPTION: %s is NULL"
//   EM_CHECK_EQ(state, ST_LISTREQ);         // "EXCEPTION: expected %s, got %s = %d"
//   EM_FAIL_EXPECTED("1", "count", n);      // the same with texts of our own
//   EM_CHECK_CLOSE(close(fd));  // EBADF: "EXCEPTION: %s ended with EBADF" + abort;
//                               // other errno: "%s = %d; errno=%d", errno kept
//   EM_CHECK_CLOSE_AS("close(fd)", fd.close());  // the same, with a text of our own
//
// The source path: every part binds it once, in one line, before it uses
// the macros (usually in the header through which the part includes this
// one), e.g.
//
//   #define EM_CHECK_SOURCE "redundancy_health/pairmirror"
//
// Every macro evaluates its expression exactly once. Any thread.
#pragma once

#include <cerrno>

[[noreturn]] void em_fail_value(const char *source, int line, const char *func, const char *text,
                                long long value);
[[noreturn]] void em_fail_null(const char *source, int line, const char *func, const char *text);
[[noreturn]] void em_fail_expected(const char *source, int line, const char *func,
                                   const char *expected, const char *text, long long value);
// A close-type call `text` returned `result` with `err` in errno: aborts on
// EBADF, otherwise logs the non-fatal line and leaves errno at `err`, so
// the caller may still report why the call failed.
void em_close_failed(const char *source, int line, const char *func, const char *text,
                     long long result, int err);

#define EM_CHECK_ZERO(expr)                                                           \
  do {                                                                                \
    long long em_r_ = (long long)(expr);                                              \
    if (em_r_ != 0) em_fail_value(EM_CHECK_SOURCE, __LINE__, __func__, #expr, em_r_); \
  } while (0)

#define EM_CHECK_NONNEG(expr)                                                        \
  do {                                                                               \
    long long em_r_ = (long long)(expr);                                             \
    if (em_r_ < 0) em_fail_value(EM_CHECK_SOURCE, __LINE__, __func__, #expr, em_r_); \
  } while (0)

#define EM_CHECK(cond)                                                         \
  do {                                                                         \
    if (!(cond)) em_fail_value(EM_CHECK_SOURCE, __LINE__, __func__, #cond, 0); \
  } while (0)

// For checks whose message names something other than the tested
// expression, e.g. EM_FAIL_VALUE("fd", fd) after a failed socket().
#define EM_FAIL_VALUE(text, value) \
  em_fail_value(EM_CHECK_SOURCE, __LINE__, __func__, (text), (long long)(value))

#define EM_CHECK_NOT_NULL(ptr)                                                     \
  do {                                                                             \
    if ((ptr) == nullptr) em_fail_null(EM_CHECK_SOURCE, __LINE__, __func__, #ptr); \
  } while (0)

#define EM_CHECK_EQ(expr, expected)                                                   \
  do {                                                                                \
    long long em_r_ = (long long)(expr);                                              \
    if (em_r_ != (long long)(expected))                                               \
      em_fail_expected(EM_CHECK_SOURCE, __LINE__, __func__, #expected, #expr, em_r_); \
  } while (0)

// For comparisons whose message names other texts than the expressions.
#define EM_FAIL_EXPECTED(expected_text, text, value) \
  em_fail_expected(EM_CHECK_SOURCE, __LINE__, __func__, (expected_text), (text), (long long)(value))

#define EM_CHECK_CLOSE(expr) EM_CHECK_CLOSE_AS(#expr, expr)

// For close-type calls whose message names another text than the
// expression, e.g. EM_CHECK_CLOSE_AS("close(fd)", fd.close()) on an owner
// (platform/unique_fd.h) whose descriptor the line has always called fd.
#define EM_CHECK_CLOSE_AS(text, expr)                                                           \
  do {                                                                                          \
    long long em_r_ = (long long)(expr);                                                        \
    if (em_r_ != 0) em_close_failed(EM_CHECK_SOURCE, __LINE__, __func__, (text), em_r_, errno); \
  } while (0)
