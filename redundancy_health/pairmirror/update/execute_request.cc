#include "redundancy_health/pairmirror/update/execute_request.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/role.h"
#include "platform/sys_ops.h"
#include "redundancy_health/pairmirror/catalogue/digest_file.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/diag_params.h"
#include "redundancy_health/pairmirror/frame/stats.h"
#include "redundancy_health/pairmirror/protocol/area_paths.h"
#include "redundancy_health/pairmirror/protocol/cpg_header.h"
#include "redundancy_health/pairmirror/protocol/end_exchange.h"
#include "redundancy_health/pairmirror/protocol/exchange.h"

std::string printable_request_copy(const uint8_t *msg, size_t size) {
  std::string copy;
  for (size_t i = 0; i < size && copy.size() <= 94; ++i) {
    char buf[8];
    if (msg[i] >= 0x20 && msg[i] <= 0x7E)
      std::snprintf(buf, sizeof buf, "%c", msg[i]);
    else
      std::snprintf(buf, sizeof buf, "\\x%02x", msg[i]);
    copy += buf;
  }
  return copy;
}

bool parse_update_request(const char *msg, size_t size, const char **src, const char **dst) {
  if (!msg) return false;
  const char *nul1 = static_cast<const char *>(std::memchr(msg, '\0', size));
  if (!nul1) return false;
  size_t rest = size - size_t(nul1 + 1 - msg);
  if (!std::memchr(nul1 + 1, '\0', rest)) return false;
  *src = msg;
  *dst = nul1 + 1;
  return true;
}

namespace {

void set_progress(sync_context *ctx, rpc_progress_t progress) {
  EM_LOCK_GUARD(held, &ctx->rpc_mutex);
  ctx->rpc_progress = progress;
}

// The local part took effect: from now on only the request's own exchange
// completes it.
void start_exchange(sync_context *ctx) {
  set_progress(ctx, RPC_LOCAL_DONE);
  on_sync_state_change(ctx, ON_SYNC_REQ, ctx->local_nodeid, nullptr, nullptr, 0);
}

// Places a non-empty request path in its area (canonical form); an empty
// one stays empty. Refuses the request and returns false for a path outside
// every area or through a symbolic link.
bool place_request_path(sync_context *ctx, const char *path, bool last_may_be_link,
                        area_path *out) {
  if (!*path) return true;
  const char *why = nullptr;
  switch (resolve_area_path(path, last_may_be_link, out)) {
    case area_path_error::none:
      return true;
    case area_path_error::outside_areas:
      why = "Path is not inside a replicated area";
      break;
    case area_path_error::through_link:
      why = "Path goes through a symbolic link";
      break;
  }
  end_exchange_full(ctx, END_NO_EXCHANGE | RESULT_EXPECTED | RESULT_LOCAL_ERROR,
                    "Could not update file (%s): %s", why, path);
  daemon_log(3, false, "%s", ctx->cpg_result.reason);
  return false;
}

// Takes up the posted request; false when none waits (already answered,
// or never posted).
bool take_up_request(sync_context *ctx) {
  bool waiting;
  uint32_t stage;
  {
    EM_LOCK_GUARD(held, &ctx->rpc_mutex);
    waiting = ctx->rpc_stage == RPC_REQUESTING && ctx->rpc_progress == RPC_QUEUED &&
              ctx->current_rpc_msg != nullptr;
    if (waiting) ctx->rpc_progress = RPC_EXECUTING;
    stage = ctx->rpc_stage;
  }
  if (!waiting)
    daemon_log(4, false, "No update request to execute (stage %s)", rpc_stage_name(stage));
  return waiting;
}

void execute_request(sync_context *ctx);

}  // namespace

void on_sync_rpc_update(sync_context *ctx) {
  if (!take_up_request(ctx)) return;
  execute_request(ctx);
  // Still unlocked: the request was refused or failed before any exchange.
  // Its record has gone to its client; no exchange runs whose outcome
  // cpg_result would hold, and a refusal must not pass for a failed
  // exchange later (the initial sync after a join checks it).
  if (ctx->cur_state == ST_UNLOCKED && ctx->cpg_result.failed)
    storage_cfg_set_result(&ctx->cpg_result, 0, nullptr);
}

namespace {

void execute_request(sync_context *ctx) {
  ctx->last_idle_uptime = get_uptime();
  const char *msg = ctx->current_rpc_msg;
  size_t size = ctx->current_rpc_size;
  const char *src = nullptr;
  const char *dst = nullptr;
  if (!parse_update_request(msg, size, &src, &dst)) {
    std::string copy =
        printable_request_copy(reinterpret_cast<const uint8_t *>(msg), msg ? size : 0);
    daemon_log(3, true, "Bad RPC message data: size=%u [%s]", unsigned(size), copy.c_str());
    end_exchange_full(ctx, END_NO_EXCHANGE | RESULT_LOCAL_ERROR,
                      "Received unparseable RPC message");
    return;
  }

  // Every check and every file operation works on the canonical paths.
  area_path from, to;
  if (!place_request_path(ctx, src, false, &from) || !place_request_path(ctx, dst, true, &to))
    return;
  if (std::strstr(to.path.c_str(), ".$SyncDigest$")) {
    end_exchange_full(ctx, END_NO_EXCHANGE | RESULT_EXPECTED | RESULT_LOCAL_ERROR,
                      "Could not update file '%s': Paths cannot contain digest prefix", dst);
    daemon_log(3, true, "%s", ctx->cpg_result.reason);
    return;
  }
  bool active = this_em_is_active();
  ctx->cur_exchange_em_is_active = active;
  // Moving a file out of a shared area changes that area as much as
  // writing into it.
  const char *shared = (*dst && is_shared_area(to.area))     ? dst
                       : (*src && is_shared_area(from.area)) ? src
                                                             : nullptr;
  if (shared && !active) {
    end_exchange_full(ctx, END_NO_EXCHANGE | RESULT_EXPECTED | RESULT_SYNC_ERROR,
                      "Attempt to update shared replicated area while not active '%s'", shared);
    daemon_log(3, false, "%s", ctx->cpg_result.reason);
    return;
  }
  src = from.path.c_str();
  dst = to.path.c_str();

  if (*src) {
    daemon_log(7, false, "SYNC RPC rename: src=%s dest=%s", src, dst);
    int err = 0;
    if (have_error_injection(g_diag_params.fail_rename_path, dst)) {
      err = EDOM;
    } else {
      if (em_platform::sys().rename(src, dst) != 0) err = errno;
      stats.n_atomic_updates_from_self += 1;
    }
    remove_stale_digest_file(dst);
    if (err == 0) {
      start_exchange(ctx);
    } else {
      end_exchange_full(ctx, END_NO_EXCHANGE | RESULT_LOCAL_ERROR, "Could not update file (%s): %s",
                        std::strerror(err), dst);
      daemon_log(3, true, "%s", ctx->cpg_result.reason);
    }
    return;
  }
  if (*dst) {
    daemon_log(7, false, "SYNC RPC delete: dest=%s", dst);
    if (unlink(dst) != 0) {
      int err = errno;
      uint32_t flags = END_NO_EXCHANGE | RESULT_LOCAL_ERROR | (err == ENOENT ? RESULT_EXPECTED : 0);
      end_exchange_full(ctx, flags, "Could not delete file (%s): %s", std::strerror(err), dst);
      daemon_log(3, false, "%s", ctx->cpg_result.reason);
      return;
    }
    start_exchange(ctx);
    return;
  }
  daemon_log(7, false, "SYNC running explicit sync request");
  start_exchange(ctx);
}

}  // namespace
