/*
 * Turns one protocol step into a group multicast and ends the exchange when that fails.
 * send_cpg_command frames the message with ids from the context, and send_cpg_message blocks the
 * calling thread until corosync takes it, refuses it or stays busy too long. No status is returned
 * to the state machine: a failure shows only in ctx->cpg_result and the changed state.
 */
#include "redundancy_health/pairmirror/protocol/cpg_send.h"

#include <sys/uio.h>
#include <unistd.h>

#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/diag_params.h"
#include "redundancy_health/pairmirror/protocol/end_exchange.h"
#include "redundancy_health/pairmirror/protocol/exchange.h"

void send_cpg_command(sync_context *ctx, uint32_t command, uint32_t send_flags,
                      const result_record *result, const uint8_t *payload, size_t payload_size) {
  cpg_header h;
  h.magic = CPG_MSG_MAGIC;
  h.command = command;
  h.flags = send_flags;
  // A reply carries the ids of the request it answers: while serving update 12.1 the
  // acknowledgement leaves as 12.1, whatever our own ids are.
  bool peer_ids = send_flags & SEND_PEER_IDS;
  h.exchange_id = peer_ids ? ctx->peer_exchange_id : ctx->cur_exchange_id;
  h.sequence_id = peer_ids ? ctx->peer_sequence_id : ctx->cur_sequence_id;
  daemon_log(7, false, "Send CPG msg: %-16s xid=%u sid=%u payload-len=%u",
             sync_command_name(command), h.exchange_id, h.sequence_id, unsigned(payload_size));
  if (result)
    h.result = *result;
  else
    storage_cfg_set_result(&h.result, 0, nullptr);
  uint8_t wire[cpg_wire::kHeaderSize];
  cpg_wire::encode(h, wire);

  cs_error_t rc = send_cpg_message(ctx, wire, payload, payload_size);
  if (rc == CS_OK) return;
  if (!ctx->cpg_result.failed) {
    storage_cfg_set_result(&ctx->cpg_result, RESULT_SYNC_ERROR,
                           "Call to cpg_mcast_joined failed with code %d", int(rc));
    daemon_log(3, true, "%s", ctx->cpg_result.reason);
  }
  // Flags 0 keep the reason recorded above. Ending sends LOCK_REL with SEND_NO_END, so a second
  // failure cannot recurse here.
  if (!(send_flags & SEND_NO_END)) end_exchange_full(ctx, 0, nullptr);
}

cs_error_t send_cpg_message(sync_context *ctx, const uint8_t header[cpg_wire::kHeaderSize],
                            const uint8_t *payload, size_t payload_size) {
  bool fail;
  {
    EM_LOCK_GUARD(held, &g_diag_params.mutex);
    fail = g_diag_params.cpg_send_fail;
  }
  if (fail) return CS_ERR_FAILED_OPERATION;

  iovec iov[2] = {{const_cast<uint8_t *>(header), cpg_wire::kHeaderSize},
                  {const_cast<uint8_t *>(payload), payload_size}};
  cs_error_t rc = CS_ERR_TRY_AGAIN;
  // A group that stays busy holds the thread for about a second (100 x 10 ms), then
  // CS_ERR_TRY_AGAIN is returned as the failure.
  for (int call = 0; call < 100; ++call) {
    unsigned int iov_len = payload_size ? 2 : 1;
    rc = ctx->multicast ? cs_error_t(ctx->multicast(ctx->cpg_handle, iov, iov_len))
                        : cpg_mcast_joined(ctx->cpg_handle, CPG_TYPE_AGREED, iov, iov_len);
    if (rc != CS_ERR_TRY_AGAIN) break;
    usleep(10 * 1000);
  }
  return rc;
}
