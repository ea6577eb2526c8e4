/*
 * Reports a failed check through DbgOutput and then aborts the process. The calls bypass
 * daemon_log, so a check that fails while a log mutex is held does not try to take it again.
 */
#include "redundancy_health/pairmirror/frame/assertions.h"

#include <cstdlib>

#include "platform/dbg.h"
#include "redundancy_health/pairmirror/frame/log_source.h"

void pm_fail_value(int line, const char *func, const char *text, long long value) {
  DbgOutput(kPairmirrorSourcePath, line, func, 3, "EXCEPTION: %s = %d", text,
            static_cast<int>(value));
  std::abort();
}

void pm_fail_null(int line, const char *func, const char *text) {
  DbgOutput(kPairmirrorSourcePath, line, func, 3, "EXCEPTION: %s is NULL", text);
  std::abort();
}

void pm_fail_expected(int line, const char *func, const char *expected, const char *text,
                      long long value) {
  DbgOutput(kPairmirrorSourcePath, line, func, 3, "EXCEPTION: expected %s, got %s = %d", expected,
            text, static_cast<int>(value));
  std::abort();
}

// Only EBADF aborts, as it means the descriptor was not open, a sign of broken ownership. Other
// close errors are logged and the caller carries on.
void pm_close_failed(int line, const char *func, const char *text, long long result, int err) {
  if (err == EBADF) {
    DbgOutput(kPairmirrorSourcePath, line, func, 3, "EXCEPTION: %s ended with EBADF", text);
    std::abort();
  }
  DbgOutput(kPairmirrorSourcePath, line, func, 3, "%s = %d; errno=%d", text,
            static_cast<int>(result), err);
}
