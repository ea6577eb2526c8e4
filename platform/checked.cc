/*
 * Writes the log line of a failed check and then aborts, so code after a check can rely on its
 * condition. Only a close failure with an errno other than EBADF returns to the caller. Source,
 * line and function come in as arguments so that the log names the place of the check.
 */
#include "platform/checked.h"

#include <cstdlib>

#include "platform/dbg.h"

void em_fail_value(const char *source, int line, const char *func, const char *text,
                   long long value) {
  DbgOutput(source, line, func, 3, "EXCEPTION: %s = %d", text, static_cast<int>(value));
  std::abort();
}

void em_fail_null(const char *source, int line, const char *func, const char *text) {
  DbgOutput(source, line, func, 3, "EXCEPTION: %s is NULL", text);
  std::abort();
}

void em_fail_expected(const char *source, int line, const char *func, const char *expected,
                      const char *text, long long value) {
  DbgOutput(source, line, func, 3, "EXCEPTION: expected %s, got %s = %d", expected, text,
            static_cast<int>(value));
  std::abort();
}

void em_close_failed(const char *source, int line, const char *func, const char *text,
                     long long result, int err) {
  if (err == EBADF) {
    DbgOutput(source, line, func, 3, "EXCEPTION: %s ended with EBADF", text);
    std::abort();
  }
  DbgOutput(source, line, func, 3, "%s = %d; errno=%d", text, static_cast<int>(result), err);
  // Logging may change errno, so the caller's value is put back last.
  errno = err;
}
