// The one sync context of pairmirror, the exit flag and the uptime clock.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "platform/result_record.h"

struct file_entry;  // catalogue/file_entry.h

// Exchange states (meanings with the exchange state machine).
enum sync_state_t : uint32_t {
  ST_UNLOCKED = 0,
  ST_LOCKREQ = 1,
  ST_PEERLOCK = 2,
  ST_LISTREQ = 3,
  ST_UPDATE = 4,
  ST_DONE = 5,
};

// Stages of the update request in flight (see update/rpc_update.h).
enum rpc_stage_t : uint32_t {
  RPC_IDLE = 0,        // no request in flight and no own exchange wanted
  RPC_REQUESTING = 1,  // posted, not yet taken up by an exchange
  RPC_PENDING = 2,     // the exchange that carries it has started
  RPC_COMPLETE = 3,    // the outcome is in rpc_result
  RPC_LOCAL_BUSY = 4,  // the daemon runs an exchange of its own accord
};

// How far the request in flight has got on this EM. A request's record
// describes its own execution only: an exchange that ends before the
// request was taken up leaves it queued, and only the exchange that carries
// the request to the peer (or its own refusal) completes it.
enum rpc_progress_t : uint32_t {
  RPC_QUEUED = 0,      // posted; the sync thread has not taken it up yet
  RPC_EXECUTING = 1,   // its local part (checks, rename or delete) is running
  RPC_LOCAL_DONE = 2,  // its local part took effect; an exchange carries it on
};

// Printable names; "ST_???" / "RPC_???" for other values.
const char *sync_state_name(uint32_t state);
const char *rpc_stage_name(uint32_t stage);

inline constexpr uint32_t kDataChunkSize = 65536;

struct sync_context {
  int rpc_fd;             // eventfd waking the sync thread; set once at start-up
  uint32_t local_nodeid;  // CPG node id of this daemon
  uint64_t cpg_handle;    // CPG connection handle (cpg_handle_t)
  // The group multicast of the transmission step (the handle, then the
  // iovecs, returning a cs_error_t); null, as init_context leaves it, for
  // cpg_mcast_joined with agreed order. A test of the state machine records
  // the messages here instead.
  int (*multicast)(uint64_t handle, const struct iovec *iov, unsigned int iov_len);
  bool cpg_initialized;      // between cpg_model_initialize and cpg_finalize
  int32_t last_idle_uptime;  // uptime of the last idle pass or last progress
  uint32_t cpg_membership_flags;
  uint32_t cur_exchange_id;
  uint32_t cur_sequence_id;
  uint32_t peer_exchange_id;
  uint32_t peer_sequence_id;
  bool cur_exchange_em_is_active;
  bool rpc_request_pending;  // a request arrived while an exchange ran
  sync_state_t cur_state;
  result_record cpg_result;  // outcome of the current exchange
  int32_t resync_countdown;  // loop passes before a resync; -1: none
  int32_t consecutive_errors;
  file_entry *pending_updates;  // owned list of entries still to send
  file_entry *awaited_update;   // owned: the update request last sent, or null
  uint8_t data_chunk_buf[kDataChunkSize];

  // Everything from rpc_stage on is read and written with rpc_mutex held.
  pthread_mutex_t rpc_mutex;
  pthread_cond_t rpc_cond;  // broadcast on completion and when the slot frees
  rpc_stage_t rpc_stage;
  const char *current_rpc_msg;  // borrowed from the blocked requester
  uint32_t current_rpc_size;
  uint32_t waiting_rpc_count;   // callers inside on_rpc_update
  rpc_progress_t rpc_progress;  // of the request in RPC_REQUESTING or RPC_PENDING
  result_record rpc_result;     // outcome handed back to the requester
  // Set once by the sync thread when it stops serving requests (exit flag):
  // requests still waiting then complete at once with a failure record.
  bool rpc_service_closed;
};

// The context; all fields but rpc_fd belong to the sync thread, except the
// request fields guarded by rpc_mutex. Never freed.
extern sync_context g_context;

// Initialises rpc_mutex and rpc_cond, then, holding rpc_mutex, sets every
// field to its initial value. Before any other thread uses the context.
void init_context(sync_context *ctx);

// The exit flag, guarded by g_exit_mutex. Set once (by the "exit"
// diagnostic command), never cleared.
extern pthread_mutex_t g_exit_mutex;
extern bool g_exit_daemon;
void set_exit_daemon();
bool get_exit_daemon();

// Seconds since boot (sysinfo), the clock of every timeout; -1 (logged) on
// failure.
int32_t get_uptime();

// Sends "EXCEPTION: Exiting daemon due to unrecoverable error" to DbgOutput
// and aborts. The caller logs the reason first.
[[noreturn]] void on_severe_error();
