// Recording a file failure of the catalogue (scan, digest files) in the
// exchange's result: the message is logged at level 3 without a flight
// recorder dump, and cpg_result is replaced by a failure record with flags
// RESULT_FILE_ERROR | RESULT_SYNC_ERROR and the message as reason. The
// caller carries on; the last failure is the one left. Sync thread only.
#pragma once

#include "redundancy_health/pairmirror/frame/sync_context.h"

#define record_scan_failure(ctx, fmt, ...) \
  record_scan_failure_at(__LINE__, __func__, (ctx), fmt __VA_OPT__(, ) __VA_ARGS__)

void record_scan_failure_at(int line, const char *func, sync_context *ctx, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
