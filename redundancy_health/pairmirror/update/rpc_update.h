// The update-request path on the command-server side: a local client's
// request (source path, NUL, destination path, NUL) is handed to the sync
// thread through g_context and rpc_fd, and the caller blocks until the sync
// thread has completed it.
#pragma once

#include <cstdint>

#include "platform/result_record.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"

// Most callers that may wait inside on_rpc_update; one more is refused.
inline constexpr uint32_t kMaxWaitingRpc = 100;

// Runs on a command-server thread (several at once); blocks until the
// request has an outcome, or until the sync thread has stopped serving
// requests (then a failure record). `msg` (msg_size bytes) is borrowed and
// must stay valid for the call. Takes g_context.rpc_mutex; the caller holds
// no lock.
result_record on_rpc_update(const char *msg, uint32_t msg_size);

// Sync thread, once, when it stops on the exit flag: marks the request
// service closed, completes a request in RPC_REQUESTING or RPC_PENDING with
// a failure record ("done here only" once its local part took effect, else
// "not done") and wakes every waiter, so that no command-server thread
// (and with it the shutdown) waits for ever. Takes ctx->rpc_mutex.
void close_rpc_service(sync_context *ctx);
