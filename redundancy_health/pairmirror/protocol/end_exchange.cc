#include "redundancy_health/pairmirror/protocol/end_exchange.h"

#include "platform/dbg.h"
#include "platform/event_bus.h"
#include "platform/role.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/protocol/cpg_send.h"
#include "redundancy_health/pairmirror/protocol/fault_event.h"
#include "redundancy_health/pairmirror/protocol/file_replacement.h"
#include "redundancy_health/pairmirror/protocol/listing_exchange.h"
#include "redundancy_health/pairmirror/protocol/membership.h"
#include "redundancy_health/pairmirror/protocol/update_transfer.h"

bool skip_if_canceled(const sync_context *ctx) {
  if (ctx->cpg_result.failed) {
    daemon_log(4, false, "SKIP_IF_CANCELED triggered");
    return true;
  }
  return false;
}

void end_exchange_full_v(sync_context *ctx, uint32_t flags, const char *format, va_list args) {
  if (flags & (RESULT_LOCAL_ERROR | RESULT_SYNC_ERROR)) {
    storage_cfg_set_result_v(&ctx->cpg_result, flags, format, args);
    // The flight recorder is kept for unexpected errors only.
    daemon_log(3, !ctx->cpg_result.expected, "Sync Error: %s", ctx->cpg_result.reason);
  }
  bool peer = ctx->cpg_membership_flags & MEMBER_PEER;
  ctx->cpg_result.peer_present = peer ? 'Y' : 'N';

  int32_t status = 0;  // of the fault event to send, 0 for none

  if (!this_em_is_active()) {
    ctx->consecutive_errors = 0;
    ctx->resync_countdown = -1;
  } else if (peer && !ctx->cpg_result.expected &&
             (flags & (END_NO_EXCHANGE | RESULT_LOCAL_ERROR)) !=
                 (END_NO_EXCHANGE | RESULT_LOCAL_ERROR)) {
    if (!ctx->cpg_result.success) {
      if (ctx->resync_countdown == -1) ctx->resync_countdown = 5;
      ctx->consecutive_errors += 1;
      DbgOutput(kPairmirrorSourcePath, __LINE__, __func__, 3,
                "Replication failed, consecutive errors=%d", int(ctx->consecutive_errors));
      status = ctx->consecutive_errors > 1 ? REPL_STATUS_FAULT : REPL_STATUS_OK;
    } else {
      status = REPL_STATUS_OK;
      ctx->consecutive_errors = 0;
      ctx->resync_countdown = -1;
    }
  }

  discard_copies();  // a copy still open here belongs to a cut exchange
  discard_scan_ahead();
  drop_pending_updates(ctx);

  // Whether the exchange that ends is this EM's own (or none could start):
  // serving the peer's exchange, or a second end after the own one, is not.
  const bool own_exchange = ctx->cur_state != ST_PEERLOCK && ctx->cur_state != ST_DONE;
  if (!(flags & END_NO_EXCHANGE)) {
    ctx->cur_state = ST_DONE;
    send_cpg_command(ctx, MSG_LOCK_REL, SEND_NO_END, nullptr, nullptr, 0);
  }

  EM_LOCK_GUARD(held, &ctx->rpc_mutex);
  if (ctx->rpc_stage == RPC_REQUESTING || ctx->rpc_stage == RPC_PENDING) {
    // A request not yet taken up stays queued; one whose local part took
    // effect waits for its own exchange (a lost lock race starts it again).
    if (ctx->rpc_progress == RPC_EXECUTING ||
        (ctx->rpc_progress == RPC_LOCAL_DONE && own_exchange)) {
      ctx->rpc_stage = RPC_COMPLETE;
      ctx->rpc_result = ctx->cpg_result;
    }
  } else if (ctx->rpc_stage != RPC_COMPLETE) {
    ctx->rpc_stage = RPC_IDLE;
  }
  // Woken after the unlock, a waiting client takes the mutex at once
  // instead of waking only to wait for it again.
  held.unlock();
  EM_CHECK_ZERO(pthread_cond_broadcast(&ctx->rpc_cond));

  // The event goes out after the client has its result, which does not
  // depend on it (a failed send is only logged).
  if (status != 0) {
    int mate = get_my_mate_em_num();
    auto rec = fault_event_wire::encode(mate, status);
    if (event_send(kReplicationFaultEventCode, rec.data(), rec.size()) != 0)
      DbgOutput(kPairmirrorSourcePath, __LINE__, __func__, 3,
                "Failed to send data replication fault event (new status: %d) for EM %d",
                int(status), mate);
  }
}

void end_exchange_full(sync_context *ctx, uint32_t flags, const char *format, ...) {
  va_list args;
  va_start(args, format);
  end_exchange_full_v(ctx, flags, format, args);
  va_end(args);
}

void end_exchange_error(sync_context *ctx, const char *format, ...) {
  va_list args;
  va_start(args, format);
  end_exchange_full_v(ctx, RESULT_SYNC_ERROR, format, args);
  va_end(args);
}
