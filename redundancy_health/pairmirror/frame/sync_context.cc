#include "redundancy_health/pairmirror/frame/sync_context.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/dbg.h"
#include "platform/threads.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/log_source.h"

sync_context g_context;

pthread_mutex_t g_exit_mutex = PTHREAD_MUTEX_INITIALIZER;
bool g_exit_daemon = false;

namespace {

constexpr const char *kStateNames[] = {"ST_UNLOCKED", "ST_LOCKREQ", "ST_PEERLOCK",
                                       "ST_LISTREQ",  "ST_UPDATE",  "ST_DONE"};
constexpr const char *kStageNames[] = {"RPC_IDLE", "RPC_REQUESTING", "RPC_PENDING", "RPC_COMPLETE",
                                       "RPC_LOCAL_BUSY"};

}  // namespace

const char *sync_state_name(uint32_t state) {
  return state < std::size(kStateNames) ? kStateNames[state] : "ST_???";
}

const char *rpc_stage_name(uint32_t stage) {
  return stage < std::size(kStageNames) ? kStageNames[stage] : "RPC_???";
}

void init_context(sync_context *ctx) {
  EM_CHECK_ZERO(pthread_mutex_init(&ctx->rpc_mutex, nullptr));
  // Left open by the daemon's design: a condition variable that cannot be
  // initialised is treated like the mutex, as an assertion.
  EM_CHECK_ZERO(_zel_cond_init(&ctx->rpc_cond));
  EM_LOCK_GUARD(held, &ctx->rpc_mutex);
  ctx->rpc_fd = -1;
  ctx->local_nodeid = 0;
  ctx->cpg_handle = 0;
  ctx->multicast = nullptr;
  ctx->cpg_initialized = false;
  ctx->last_idle_uptime = 0;
  ctx->cpg_membership_flags = 0;
  ctx->cur_exchange_id = 0;
  ctx->cur_sequence_id = 0;
  ctx->peer_exchange_id = 0;
  ctx->peer_sequence_id = 0;
  ctx->cur_exchange_em_is_active = false;
  ctx->rpc_request_pending = false;
  ctx->cur_state = ST_UNLOCKED;
  storage_cfg_set_result(&ctx->cpg_result, 0, nullptr);
  ctx->resync_countdown = -1;
  ctx->consecutive_errors = 0;
  ctx->pending_updates = nullptr;
  ctx->awaited_update = nullptr;
  ctx->rpc_stage = RPC_IDLE;
  ctx->current_rpc_msg = nullptr;
  ctx->current_rpc_size = 0;
  ctx->waiting_rpc_count = 0;
  ctx->rpc_progress = RPC_QUEUED;
  storage_cfg_set_result(&ctx->rpc_result, 0, nullptr);
  ctx->rpc_service_closed = false;
}

void set_exit_daemon() {
  EM_LOCK_GUARD(held, &g_exit_mutex);
  g_exit_daemon = true;
}

bool get_exit_daemon() {
  EM_LOCK_GUARD(held, &g_exit_mutex);
  return g_exit_daemon;
}

// The uptime as sysinfo() gives it (the boot-time clock in seconds, a
// started second counted whole), read from the boot-time clock, which the
// kernel serves without a system call: the sync thread reads it on every
// pass of its loop.
int32_t get_uptime() {
  timespec now{};
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
    daemon_log(3, true, "Call to clock_gettime() failed: %s", std::strerror(errno));
    return -1;
  }
  return static_cast<int32_t>(now.tv_sec + (now.tv_nsec != 0 ? 1 : 0));
}

void on_severe_error() {
  DbgOutput(kPairmirrorSourcePath, __LINE__, __func__, 3,
            "EXCEPTION: Exiting daemon due to unrecoverable error");
  std::abort();
}
