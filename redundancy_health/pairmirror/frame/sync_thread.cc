// The sync thread: joins the "em-sync" group, dispatches CPG traffic and
// request wake-ups, watches the exchange for time-outs and counts down to
// a resync after a failed exchange.
#include "redundancy_health/pairmirror/frame/sync_thread.h"

#include <corosync/cpg.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/role.h"
#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "redundancy_health/pairmirror/protocol/cpg_receive.h"
#include "redundancy_health/pairmirror/protocol/end_exchange.h"
#include "redundancy_health/pairmirror/protocol/exchange.h"
#include "redundancy_health/pairmirror/protocol/listing_exchange.h"
#include "redundancy_health/pairmirror/protocol/membership.h"
#include "redundancy_health/pairmirror/protocol/update_transfer.h"
#include "redundancy_health/pairmirror/update/execute_request.h"
#include "redundancy_health/pairmirror/update/rpc_update.h"

namespace {

// Loop constants.
constexpr int kJoinAttempts = 100;
// With 100 attempts, the pauses add up to about one second before joining is given up.
constexpr useconds_t kJoinRetryPauseUs = 10 * 1000;
// Bounds how long a quiet poll can delay the checks of the exit flag, the time-outs and the resync
// countdown.
constexpr int kPollTimeoutMs = 1000;
constexpr int32_t kLongTimeoutS = 45;
constexpr unsigned kShortTimeoutPauseS = 1;
// Counted in loop passes, not seconds: about 100 seconds when nothing arrives, less when traffic
// wakes the loop earlier.
constexpr int32_t kResyncRetryPasses = 100;

constexpr const char *kGroupName = "em-sync";

// Declared separately because GCC does not accept an attribute after the declarator of a function
// definition.
void severe(const char *fmt, int value) __attribute__((noreturn));
void severe(const char *fmt, int value) {
  daemon_log(3, true, fmt, value);
  on_severe_error();
}

// Returns the CPG descriptor.
int set_up_cpg(sync_context *ctx, cpg_name *group) {
  ctx->cpg_initialized = false;
  cpg_model_v1_data_t model{};
  model.model = CPG_MODEL_V1;
  model.cpg_deliver_fn = on_cpg_message;
  model.cpg_confchg_fn = on_cpg_config;
  model.cpg_totem_confchg_fn = nullptr;
  model.flags = 0;
  cpg_handle_t handle = 0;
  cs_error_t rc = cpg_model_initialize(&handle, CPG_MODEL_V1,
                                       reinterpret_cast<cpg_model_data_t *>(&model), nullptr);
  if (rc != CS_OK) severe("cpg_initialize failed with result %d", rc);
  ctx->cpg_handle = handle;
  ctx->cpg_initialized = true;

  std::memset(group, 0, sizeof *group);
  // The cleared buffer and the size less one keep the name NUL-terminated; the length leaves the
  // NUL out, so it is 7 here.
  std::strncpy(group->value, kGroupName, sizeof group->value - 1);
  group->length = uint32_t(std::strlen(group->value));

  rc = CS_ERR_TRY_AGAIN;
  for (int attempt = 0; attempt < kJoinAttempts; ++attempt) {
    rc = cpg_join(handle, group);
    // Only CS_ERR_TRY_AGAIN is worth another attempt. When the attempts run out, rc still holds it
    // and the check after the loop aborts.
    if (rc != CS_ERR_TRY_AGAIN) break;
    usleep(kJoinRetryPauseUs);
  }
  if (rc != CS_OK) severe("cpg_join failed with result %d", rc);
  daemon_log(7, false, "Joined CPG group '%s'", group->value);

  // CPG callbacks run only inside cpg_dispatch, so the context and the node id are in place before
  // the first one.
  rc = cpg_context_set(handle, ctx);
  if (rc != CS_OK) severe("cpg_context_set failed with result %d", rc);
  unsigned int nodeid = 0;
  rc = cpg_local_get(handle, &nodeid);
  if (rc != CS_OK) severe("cpg_local_get failed with result %d", rc);
  ctx->local_nodeid = nodeid;
  int fd = -1;
  rc = cpg_fd_get(handle, &fd);
  if (rc != CS_OK) severe("cpg_fd_get failed: %d", rc);
  return fd;
}

// Measures the time since last_idle_uptime, which each idle pass moves forward. With the mark at
// 100, nothing happens at 110, the exchange is ended at 111, and the daemon aborts at 146 if it is
// still busy and the mark has not moved. The long limit is tested first, since the short one would
// also match.
void watch_timeouts(sync_context *ctx) {
  bool busy;
  {
    EM_LOCK_GUARD(held, &ctx->rpc_mutex);
    busy = ctx->rpc_stage != RPC_IDLE || ctx->cur_state != ST_UNLOCKED;
  }
  if (!busy) {
    ctx->last_idle_uptime = get_uptime();
    return;
  }
  int32_t now = get_uptime();
  // -1 marks a failed clock reading. Used as a time, it would make an uptime of 5000 look like
  // 5001 seconds elapsed and abort the daemon.
  if (now == -1 || ctx->last_idle_uptime == -1) return;
  int32_t elapsed = now - ctx->last_idle_uptime;
  if (elapsed > kLongTimeoutS) {
    daemon_log(3, true, "Detected long sync state timeout.");
    on_severe_error();
  }
  if (elapsed > kExchangeTimeoutS) {
    daemon_log(3, true, "Detected short sync state timeout");
    end_exchange_error(ctx, "Operation timed out");
    sleep(kShortTimeoutPauseS);
  }
}

// Called once per loop pass. A count of 3 starts the resync on the third call; -1 means that none
// is due.
void count_down_resync(sync_context *ctx) {
  if (ctx->resync_countdown == -1) return;
  ctx->resync_countdown -= 1;
  if (ctx->resync_countdown != 0) return;
  // Leaves the count at 0, which the next pass lowers to -1, the off value.
  if (!this_em_is_active()) return;  // dropped on the standby EM next pass
  {
    EM_LOCK_GUARD(held, &ctx->rpc_mutex);
    if (ctx->rpc_stage != RPC_IDLE) {
      // The next pass lowers this to 0 and tries again, so the resync waits for the slot to become
      // free.
      ctx->resync_countdown = 1;
      return;
    }
    // Set again before the attempt, so that another follows 100 passes later unless the count is
    // changed meanwhile. The slot is claimed under the same lock as the idle test, so no request
    // can take it in between.
    ctx->resync_countdown = kResyncRetryPasses;
    ctx->rpc_stage = RPC_LOCAL_BUSY;
    ctx->cur_exchange_em_is_active = true;
  }
  daemon_log(4, false, "Attempting to resync after delay because of previous sync error.");
  on_sync_state_change(ctx, ON_SYNC_REQ, ctx->local_nodeid, nullptr, nullptr, 0);
}

}  // namespace

void *sync_thread_fn(void *arg) {
  auto *ctx = static_cast<sync_context *>(arg);
  cpg_name group;
  int cpg_fd = set_up_cpg(ctx, &group);
  // rpc_fd is copied here, so it must be set before this thread starts.
  pollfd fds[2] = {{cpg_fd, POLLIN, 0}, {ctx->rpc_fd, POLLIN, 0}};

  while (!get_exit_daemon()) {
    if (poll(fds, 2, kPollTimeoutMs) < 0) {
      daemon_log(3, true, "Call to poll failed: %s", std::strerror(errno));
      on_severe_error();
    }
    if (fds[0].revents & POLLIN) {
      // Group messages are handled before requests, so the state test below already reflects them.
      cs_error_t rc = cpg_dispatch(ctx->cpg_handle, CS_DISPATCH_ALL);
      if (rc != CS_OK) severe("cpg_dispatch failed: %d", rc);
    }
    if (fds[1].revents & POLLIN) {
      eventfd_t wakeups;
      // Takes the wake-up off the descriptor; otherwise poll would return at once on every pass.
      // The count itself is not used.
      if (eventfd_read(ctx->rpc_fd, &wakeups) != 0) {
        daemon_log(3, true, "Read from eventfd failed: %s", std::strerror(errno));
        on_severe_error();
      }
      // During an exchange the request is only noted, because its wake-up has already been
      // consumed.
      if (ctx->cur_state != ST_UNLOCKED)
        ctx->rpc_request_pending = true;
      else
        on_sync_rpc_update(ctx);
    }
    // Comes before the countdown, so that a resync started from an idle pass is timed from a fresh
    // mark.
    watch_timeouts(ctx);
    count_down_resync(ctx);
  }

  if (ctx->cpg_initialized) {
    cs_error_t rc = cpg_finalize(ctx->cpg_handle);
    // Only logged, unlike the failures above, because the thread is ending and the waiting
    // requesters must still be released.
    if (rc != CS_OK) daemon_log(3, true, "cpg_finalize failed: %d", rc);
    ctx->cpg_initialized = false;
  }
  drop_pending_updates(ctx);
  discard_scan_ahead();
  // Requests still waiting complete with a failure record, so that their
  // command-server threads, and with them the shutdown, can end.
  close_rpc_service(ctx);
  return nullptr;
}
