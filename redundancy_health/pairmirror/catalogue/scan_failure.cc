/*
 * Formats a failure message once, then gives the same text to the log and the exchange's result.
 */
#include "redundancy_health/pairmirror/catalogue/scan_failure.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/result_record.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"

void record_scan_failure_at(int line, const char *func, sync_context *ctx, const char *fmt, ...) {
  char *message = nullptr;
  va_list args;
  va_start(args, fmt);
  int r = vasprintf(&message, fmt, args);
  va_end(args);
  EM_CHECK(r >= 0);
  // Passed through "%s" so that a percent sign in the finished message is not taken as a format.
  daemon_log_at(line, func, 3, false, "%s", message);
  storage_cfg_set_result(&ctx->cpg_result, RESULT_FILE_ERROR | RESULT_SYNC_ERROR, "%s", message);
  free(message);
}
