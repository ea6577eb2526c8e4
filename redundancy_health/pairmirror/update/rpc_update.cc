#include "redundancy_health/pairmirror/update/rpc_update.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>

#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"

namespace {

constexpr const char *kShutdownReason = "Daemon is shutting down";
constexpr uint32_t kShutdownFlags = RESULT_LOCAL_ERROR | RESULT_SYNC_ERROR;

// waiting_rpc_count is changed under rpc_mutex but also read without it for
// the entry log line, so every access is atomic.
uint32_t load_waiting(const sync_context *ctx) {
  return __atomic_load_n(&ctx->waiting_rpc_count, __ATOMIC_RELAXED);
}
void add_waiting(sync_context *ctx, int32_t delta) {
  __atomic_fetch_add(&ctx->waiting_rpc_count, static_cast<uint32_t>(delta), __ATOMIC_RELAXED);
}

// A record of a request that never reached an exchange has no peer mark;
// a NUL there would cut the log line short.
char printable_peer(uint32_t peer_present) {
  return peer_present != 0 ? static_cast<char>(peer_present) : '-';
}

}  // namespace

result_record on_rpc_update(const char *msg, uint32_t msg_size) {
  sync_context *ctx = &g_context;
  const int size = static_cast<int>(msg_size);
  result_record result;
  storage_cfg_set_result(&result, 0, nullptr);
  daemon_log(7, true, "RPC update <enter>: backlog=%d path=%.*s",
             static_cast<int>(load_waiting(ctx)), size, msg);

  EM_LOCK_GUARD(held, &ctx->rpc_mutex);
  if (load_waiting(ctx) > kMaxWaitingRpc) {
    // Refused before anything was done: not done here either.
    storage_cfg_set_result(&result, END_NO_EXCHANGE | RESULT_SYNC_ERROR,
                           "Too many RPC calls are already waiting");
    held.unlock();
    daemon_log(3, true, "Too many RPC calls are pending.");
    return result;
  }
  add_waiting(ctx, 1);
  while (ctx->rpc_stage != RPC_IDLE && !ctx->rpc_service_closed) {
    EM_CHECK_ZERO(pthread_cond_wait(&ctx->rpc_cond, &ctx->rpc_mutex));
  }
  if (ctx->rpc_service_closed) {
    // The sync thread has stopped: nothing would ever serve this request.
    storage_cfg_set_result(&result, kShutdownFlags, "%s", kShutdownReason);
    add_waiting(ctx, -1);
    EM_CHECK_ZERO(pthread_cond_broadcast(&ctx->rpc_cond));
  } else {
    ctx->current_rpc_msg = msg;
    ctx->current_rpc_size = msg_size;
    ctx->rpc_stage = RPC_REQUESTING;
    ctx->rpc_progress = RPC_QUEUED;
    storage_cfg_set_result(&ctx->rpc_result, RESULT_LOCAL_ERROR,
                           "Local update dispatch never completed");
    held.unlock();  // the sync thread needs the lock to take the request up
    daemon_log(7, true, "RPC update <requesting>: path=%.*s", size, msg);

    if (eventfd_write(ctx->rpc_fd, 1) != 0) {
      storage_cfg_set_result(&result, RESULT_LOCAL_ERROR, "Write to eventfd failed: %s",
                             std::strerror(errno));
      daemon_log(3, true, "%s", result.reason);
      held.lock();
    } else {
      held.lock();
      while (ctx->rpc_stage != RPC_COMPLETE) {
        EM_CHECK_ZERO(pthread_cond_wait(&ctx->rpc_cond, &ctx->rpc_mutex));
      }
      result = ctx->rpc_result;
    }
    ctx->rpc_stage = RPC_IDLE;
    ctx->current_rpc_msg = nullptr;
    ctx->current_rpc_size = 0;
    EM_CHECK_ZERO(pthread_cond_broadcast(&ctx->rpc_cond));
    add_waiting(ctx, -1);
  }
  held.unlock();
  daemon_log(7, true,
             "RPC update <complete>: path=%.*s, (local_ok=%d remote_ok=%d peer_present=%c) %s",
             size, msg, result.local_ok, result.remote_ok, printable_peer(result.peer_present),
             result.reason);
  return result;
}

void close_rpc_service(sync_context *ctx) {
  bool completed;
  {
    EM_LOCK_GUARD(held, &ctx->rpc_mutex);
    ctx->rpc_service_closed = true;
    completed = ctx->rpc_stage == RPC_REQUESTING || ctx->rpc_stage == RPC_PENDING;
    if (completed) {
      // A request whose local part took effect is done here; only its way
      // to the peer was cut short.
      uint32_t flags = ctx->rpc_progress == RPC_LOCAL_DONE ? RESULT_SYNC_ERROR : kShutdownFlags;
      storage_cfg_set_result(&ctx->rpc_result, flags, "%s", kShutdownReason);
      ctx->rpc_stage = RPC_COMPLETE;
    }
    EM_CHECK_ZERO(pthread_cond_broadcast(&ctx->rpc_cond));
  }
  if (completed) daemon_log(4, false, "Update request in flight completed: %s", kShutdownReason);
}
