// How an exchange ends: the result is recorded, the fault accounting and
// its event are done, the lock is released and a waiting client request is
// completed. Sync thread only.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "redundancy_health/pairmirror/frame/sync_context.h"

// Ends the exchange in progress: records the error (when flags hold 0x02 or
// 0x04), sets peer_present, does the fault accounting and the fault event,
// drops pending updates, releases the lock (unless END_NO_EXCHANGE) and
// completes a waiting client request.
void end_exchange_full_v(sync_context *ctx, uint32_t flags, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
void end_exchange_full(sync_context *ctx, uint32_t flags, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// end_exchange_full with RESULT_SYNC_ERROR.
void end_exchange_error(sync_context *ctx, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// True (and logged) once the exchange in progress has failed: the step
// that asks is then left out.
bool skip_if_canceled(const sync_context *ctx);
