// Exchange state machine. One table holds the whole machine: for every
// event (each wire command, separately for the daemon's own message coming
// back, "self", and for the peer's; the local start request; who joined;
// the peer leaving) and every state, the step to take and the state it
// leads to:
//
//                 UNLOCKED      LOCKREQ       PEERLOCK      LISTREQ       UPDATE        DONE
// LOCK_REQ  self  error*        own-lock>LR   ignore        error         error         ignore
//           peer  accept>PL     accept>PL     accept>PL     ignore        ignore        error
// LOCK_REL  any   unlock>UN     error         unlock>UN     error         error         unlock>UN
// LIST_REQ  self  error         error         error         ignore        error         ignore
//           peer  error         error         serve-listing error         error         error
// LIST_ACK  self  error         error         ignore        error         error         error
//           peer  error         error         error         compare>UP    error         error
// UPD_REQ   self  error         error         error         error         ignore        ignore
//           peer  error         error         apply-update  error         error         error
// UPD_ACK   self  error         error         ignore        error         error         error
//           peer  error         error         error         error         next-update   error
// SYNC_REQ        start>LR      (waits: taken up on return to UNLOCKED)
// JOINED    both  initial       ignore        error         error         error         initial
//           peer  newcomer>DN   ignore        error         error         error         initial
//           self  wait>PL       ignore        error         error         error         initial
//           alone ignore        ignore        error         error         error         initial
// LEFT            end>DN        end>DN        end>DN        end>DN        end>DN        end>DN
//
// "error" ends the exchange with the protocol error of the event (>DN);
// any step that fails, or finds the exchange canceled, ends it too.
// JOINED is split by membership: both EMs joined together; the peer joined
// us (it waits for a release); we joined while the peer was there (we wait
// for the release it sends); we joined alone.
#include "redundancy_health/pairmirror/protocol/exchange.h"

#include <cstdio>

#include "platform/dbg.h"
#include "platform/event_bus.h"
#include "platform/role.h"
#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/diag_params.h"
#include "redundancy_health/pairmirror/frame/stats.h"
#include "redundancy_health/pairmirror/frame/sync_thread.h"
#include "redundancy_health/pairmirror/protocol/apply_update.h"
#include "redundancy_health/pairmirror/protocol/cpg_send.h"
#include "redundancy_health/pairmirror/protocol/end_exchange.h"
#include "redundancy_health/pairmirror/protocol/fault_event.h"
#include "redundancy_health/pairmirror/protocol/file_replacement.h"
#include "redundancy_health/pairmirror/protocol/listing_exchange.h"
#include "redundancy_health/pairmirror/protocol/membership.h"
#include "redundancy_health/pairmirror/protocol/update_transfer.h"
#include "redundancy_health/pairmirror/update/execute_request.h"

namespace {

enum class act : uint8_t {
  error,
  ignore,
  own_lock,
  accept_lock,
  unlock,
  serve_listing,
  compare,
  apply_update,
  next_update,
  start_exchange,
  initial_sync,
  newcomer_waits,
  wait_for_release,
  end,
};

constexpr uint8_t kKeep = 0xFF;  // the state stays

struct cell {
  act step;
  uint8_t next;  // the state the step leads to, or kKeep
};

// Rows of the table: the wire commands (self, then peer), then the local
// events.
enum row : uint8_t {
  kRowSyncReq = 2 * (kLastWireCommand + 1),
  kRowJoinedBoth,
  kRowJoinedPeer,
  kRowJoinedSelf,
  kRowJoinedAlone,
  kRowLeft,
  kRows,
};

constexpr int kStates = 6;
constexpr cell E{act::error, ST_DONE};
constexpr cell I{act::ignore, kKeep};
constexpr cell kOwnLock{act::own_lock, ST_LISTREQ};
constexpr cell kAccept{act::accept_lock, ST_PEERLOCK};
constexpr cell kUnlock{act::unlock, ST_UNLOCKED};
constexpr cell kInitial{act::initial_sync, kKeep};
constexpr cell kEnd{act::end, ST_DONE};

constexpr cell kTable[kRows][kStates] = {
    // UNLOCKED, LOCKREQ, PEERLOCK, LISTREQ, UPDATE, DONE
    /* LOCK_REQ self */ {E, kOwnLock, I, E, E, I},
    /* LOCK_REQ peer */ {kAccept, kAccept, kAccept, I, I, E},
    /* LOCK_REL self */ {kUnlock, E, kUnlock, E, E, kUnlock},
    /* LOCK_REL peer */ {kUnlock, E, kUnlock, E, E, kUnlock},
    /* LISTING_REQ self */ {E, E, E, I, E, I},
    /* LISTING_REQ peer */ {E, E, {act::serve_listing, kKeep}, E, E, E},
    /* LISTING_ACK self */ {E, E, I, E, E, E},
    /* LISTING_ACK peer */ {E, E, E, {act::compare, ST_UPDATE}, E, E},
    /* UPDATE_REQ self */ {E, E, E, E, I, I},
    /* UPDATE_REQ peer */ {E, E, {act::apply_update, kKeep}, E, E, E},
    /* UPDATE_ACK self */ {E, E, I, E, E, E},
    /* UPDATE_ACK peer */ {E, E, E, E, {act::next_update, kKeep}, E},
    /* SYNC_REQ */ {{act::start_exchange, ST_LOCKREQ}, I, I, I, I, I},
    /* JOINED both */ {kInitial, I, E, E, E, kInitial},
    /* JOINED peer */ {{act::newcomer_waits, ST_DONE}, I, E, E, E, kInitial},
    /* JOINED self */ {{act::wait_for_release, ST_PEERLOCK}, I, E, E, E, kInitial},
    /* JOINED alone */ {I, I, E, E, E, kInitial},
    /* LEFT */ {kEnd, kEnd, kEnd, kEnd, kEnd, kEnd},
};

// The row of an event; `self` matters for wire commands only.
row row_of(const sync_context *ctx, uint32_t command, bool self) {
  if (command <= kLastWireCommand) return row(2 * command + (self ? 0 : 1));
  if (command == ON_SYNC_REQ) return kRowSyncReq;
  if (command == ON_CPG_LEFT) return kRowLeft;
  uint32_t m = ctx->cpg_membership_flags;
  if ((m & JOINED_SELF) && (m & JOINED_PEER)) return kRowJoinedBoth;
  if (m & JOINED_PEER) return kRowJoinedPeer;
  if ((m & JOINED_SELF) && (m & MEMBER_PEER)) return kRowJoinedSelf;
  return kRowJoinedAlone;
}

// The peer releases its lock right after the last acknowledgement of a
// complete exchange. A release that comes only after the time-out ends an
// exchange that stopped early (the peer hit an error of its own and sent
// nothing more), so the chunks received may not be all the peer meant.
bool released_in_time(const sync_context *ctx) {
  int32_t now = get_uptime();
  return now != -1 && ctx->last_idle_uptime != -1 &&
         now - ctx->last_idle_uptime < kExchangeTimeoutS;
}

void protocol_error(sync_context *ctx, uint32_t command, bool self) {
  const char *state = sync_state_name(ctx->cur_state);
  switch (command) {
    case MSG_LOCK_REQ:
      if (ctx->cur_state == ST_UNLOCKED)
        end_exchange_error(ctx, "Unexpected LOCK_REQ message from self in UNLOCKED state");
      else if (self)
        end_exchange_error(ctx, "Unexpected LOCK_REQ message from self in state %s", state);
      else
        end_exchange_error(ctx, "Unexpected LOCK_REQ message from peer in state %s", state);
      break;
    case MSG_LOCK_REL:
      end_exchange_error(ctx, "Received early LOCK_REL message in state %s", state);
      break;
    case MSG_LISTING_REQ:
      end_exchange_error(ctx, "Received unexpected LISTING_REQ message in state %s", state);
      break;
    case MSG_LISTING_ACK:
      end_exchange_error(ctx, "Received unexpected LISTING_ACK message in state %s", state);
      break;
    case MSG_UPDATE_REQ:
      end_exchange_error(ctx, "Received unexpected UPDATE_REQ message in state %s", state);
      break;
    case MSG_UPDATE_ACK:
      end_exchange_error(ctx, "Received unexpected %s message in state %s", "MSG_UPDATE_ACK",
                         state);
      break;
    default:  // ON_CPG_JOINED
      end_exchange_error(ctx, "Unexpected CPG join notification");
      break;
  }
}

uint32_t read_rpc_stage(sync_context *ctx) {
  EM_LOCK_GUARD(held, &ctx->rpc_mutex);
  return ctx->rpc_stage;
}

void initial_sync_check(sync_context *ctx) {
  if (ctx->cpg_result.failed || !this_em_is_active()) return;
  daemon_log(6, false, "Initial sync operation to be initiated");
  EM_LOCK_GUARD(held, &ctx->rpc_mutex);
  if (ctx->rpc_stage == RPC_IDLE) {
    ctx->rpc_stage = RPC_LOCAL_BUSY;
    ctx->cur_exchange_em_is_active = true;
  }
}

void start_exchange(sync_context *ctx, uint8_t next) {
  ctx->last_idle_uptime = get_uptime();
  uint32_t stage;
  {
    EM_LOCK_GUARD(held, &ctx->rpc_mutex);
    stage = ctx->rpc_stage;
    if (stage == RPC_REQUESTING) ctx->rpc_stage = RPC_PENDING;
  }
  if (stage != RPC_REQUESTING && stage != RPC_PENDING && stage != RPC_LOCAL_BUSY) {
    end_exchange_error(ctx, "Unexpected RPC monitor state '%s'", rpc_stage_name(stage));
    return;
  }
  storage_cfg_set_result(&ctx->cpg_result, 0, nullptr);
  ctx->cur_sequence_id = 0;
  ctx->cur_state = sync_state_t(next);
  ctx->cur_exchange_id += 1;
  daemon_log(7, false, "Starting new exchange id=%d active=%d", int(ctx->cur_exchange_id),
             int(ctx->cur_exchange_em_is_active));
  send_cpg_command(ctx, MSG_LOCK_REQ, 0, nullptr, nullptr, 0);
  stats.n_syncs_from_self += 1;
}

// Takes the step of `c` for `command` (`hdr`, `payload` and `size` are
// those of a wire command, else null).
void take_step(sync_context *ctx, const cell &c, uint32_t command, bool self, const cpg_header *hdr,
               const uint8_t *payload, size_t size) {
  switch (c.step) {
    case act::error:
      protocol_error(ctx, command, self);
      break;
    case act::ignore:
      break;
    case act::own_lock:
      check_message_ids(ctx, hdr->exchange_id, hdr->sequence_id, 0);
      if (skip_if_canceled(ctx)) break;
      if (ctx->cpg_membership_flags & MEMBER_PEER) {
        ctx->cur_state = sync_state_t(c.next);
        // The request payload stays alive: its client is blocked until the
        // exchange completes it.
        send_cpg_command(ctx, MSG_LISTING_REQ, 0, nullptr,
                         reinterpret_cast<const uint8_t *>(ctx->current_rpc_msg),
                         ctx->current_rpc_size);
        // Our own scan, while the peer scans for its listing.
        if (ctx->cur_state == c.next && !ctx->cpg_result.failed) scan_ahead_for_comparison(ctx);
      } else {
        end_exchange_full(ctx, 0, nullptr);
      }
      break;
    case act::accept_lock:
      accept_peer_lock(ctx, hdr->exchange_id, hdr->sequence_id);
      scan_ahead_for_peer(ctx);  // while the listing request is on its way
      break;
    case act::unlock:
      if (!self && ctx->cur_state == ST_PEERLOCK && released_in_time(ctx))
        complete_copies(ctx);  // the peer's exchange ended with all its chunks sent
      discard_copies();
      release_chunk_source();
      discard_scan_ahead();
      ctx->cur_state = sync_state_t(c.next);
      break;
    case act::serve_listing:
      check_message_ids(ctx, hdr->exchange_id, hdr->sequence_id, CHECK_PEER_IDS);
      if (skip_if_canceled(ctx)) break;
      gather_file_listing(ctx, payload, size);
      break;
    case act::compare:
      check_message_ids(ctx, hdr->exchange_id, hdr->sequence_id, 0);
      if (skip_if_canceled(ctx)) break;
      compare_synced_files(ctx, payload, size);
      if (skip_if_canceled(ctx)) break;
      ctx->cur_state = sync_state_t(c.next);
      update_next_chunk(ctx);
      free_compared_entries();  // while the peer applies the first update
      break;
    case act::apply_update:
      check_message_ids(ctx, hdr->exchange_id, hdr->sequence_id, CHECK_PEER_IDS);
      if (skip_if_canceled(ctx)) break;
      discard_scan_ahead();  // the update changes what it saw
      on_update_chunk(ctx, payload, size);
      skip_if_canceled(ctx);
      break;
    case act::next_update:
      check_message_ids(ctx, hdr->exchange_id, hdr->sequence_id, CHECK_SEQUENCE);
      if (skip_if_canceled(ctx)) break;
      if (hdr->result.failed) {
        // The peer could not apply the update (or read the chunk asked
        // for): the exchange failed, with the peer's own words.
        end_exchange_error(ctx, "%s%s", kPeerFailurePrefix, hdr->result.reason);
        break;
      }
      on_update_chunk(ctx, payload, size);
      if (skip_if_canceled(ctx)) break;
      update_next_chunk(ctx);
      break;
    case act::start_exchange:
      start_exchange(ctx, c.next);
      break;
    case act::initial_sync:
      initial_sync_check(ctx);
      break;
    case act::newcomer_waits:
      end_exchange_full(ctx, 0, nullptr);  // the newcomer waits for a release
      initial_sync_check(ctx);
      break;
    case act::wait_for_release:
      ctx->cur_state = sync_state_t(c.next);  // the peer sends its release
      initial_sync_check(ctx);
      break;
    case act::end:
      end_exchange_full(ctx, 0, nullptr);
      break;
  }
}

void return_to_unlocked(sync_context *ctx) {
  storage_cfg_set_result(&ctx->cpg_result, 0, nullptr);
  if (ctx->rpc_request_pending) {
    ctx->rpc_request_pending = false;
    on_sync_rpc_update(ctx);
    return;
  }
  uint32_t stage = read_rpc_stage(ctx);
  if (stage == RPC_PENDING || stage == RPC_LOCAL_BUSY)
    on_sync_state_change(ctx, ON_SYNC_REQ, ctx->local_nodeid, nullptr, nullptr, 0);
}

bool statemachine_stuck() {
  EM_LOCK_GUARD(held, &g_diag_params.mutex);
  return g_diag_params.statemachine_stuck;
}

}  // namespace

const char *sync_command_name(uint32_t command) {
  static constexpr const char *kNames[] = {
      "MSG_LOCK_REQ",   "MSG_LOCK_REL", "MSG_LISTING_REQ", "MSG_LISTING_ACK", "MSG_UPDATE_REQ",
      "MSG_UPDATE_ACK", "ON_SYNC_REQ",  "ON_TIMEOUT",      "ON_CPG_JOINED",   "ON_CPG_LEFT",
  };
  return command < std::size(kNames) ? kNames[command] : "MSG_???";
}

void on_sync_state_change(sync_context *ctx, uint32_t command, uint32_t sender,
                          const cpg_header *hdr, const uint8_t *payload, size_t size) {
  bool self = sender == ctx->local_nodeid;
  uint32_t entry_state = ctx->cur_state;
  const char *who = self ? "self" : "peer";
  // The stage is read under its lock (then logged without it).
  daemon_log(7, false, "Enter state change: %-12s %s:%-16s %-16s id=%u.%u hid=%d.%d",
             sync_state_name(ctx->cur_state), who, sync_command_name(command),
             rpc_stage_name(read_rpc_stage(ctx)), ctx->cur_exchange_id, ctx->cur_sequence_id,
             hdr ? int(hdr->exchange_id) : -1, hdr ? int(hdr->sequence_id) : -1);
  if (statemachine_stuck()) {
    daemon_log(4, false, "Simulating stuck state machine: not updating state.");
    return;
  }
  if (command > kLastWireCommand && command != ON_SYNC_REQ && command != ON_CPG_JOINED &&
      command != ON_CPG_LEFT)
    EM_FAIL_VALUE("command", command);
  if (command <= kLastWireCommand) {
    EM_CHECK_NOT_NULL(hdr);
  }
  // Progress of the exchange, seen before the step.
  if (command == MSG_UPDATE_REQ || command == MSG_UPDATE_ACK || command == ON_CPG_JOINED ||
      command == ON_CPG_LEFT)
    ctx->last_idle_uptime = get_uptime();
  if (command == MSG_UPDATE_REQ) ctx->peer_sequence_id = hdr->sequence_id;
  take_step(ctx, kTable[row_of(ctx, command, self)][ctx->cur_state], command, self, hdr, payload,
            size);
  if (entry_state != ST_UNLOCKED && ctx->cur_state == ST_UNLOCKED) return_to_unlocked(ctx);
  daemon_log(7, false, "Exit  state change: %-12s %s:%-16s %-16s id=%u.%u",
             sync_state_name(ctx->cur_state), who, sync_command_name(command),
             rpc_stage_name(read_rpc_stage(ctx)), ctx->cur_exchange_id, ctx->cur_sequence_id);
}

void check_message_ids(sync_context *ctx, uint32_t exchange_id, uint32_t sequence_id,
                       uint32_t check_flags) {
  uint32_t expected = (check_flags & CHECK_PEER_IDS) ? ctx->peer_exchange_id : ctx->cur_exchange_id;
  if (exchange_id != expected)
    end_exchange_error(ctx, "Mismatched exchange ID in message: expected %u, got %u", expected,
                       exchange_id);
  if ((check_flags & CHECK_SEQUENCE) && sequence_id != ctx->cur_sequence_id)
    end_exchange_error(ctx, "Mismatched sequence_id ID in message: expected %u, got %u",
                       ctx->cur_sequence_id, sequence_id);
}

void accept_peer_lock(sync_context *ctx, uint32_t exchange_id, uint32_t sequence_id) {
  discard_copies();  // copies of a peer exchange this one replaces
  release_chunk_source();
  ctx->cur_state = ST_PEERLOCK;
  ctx->peer_exchange_id = exchange_id;
  ctx->peer_sequence_id = sequence_id;
  ctx->last_idle_uptime = get_uptime();
  storage_cfg_set_result(&ctx->cpg_result, 0, nullptr);
}
