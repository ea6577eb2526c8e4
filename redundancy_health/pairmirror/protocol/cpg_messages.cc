#include "redundancy_health/pairmirror/protocol/cpg_messages.h"

#include <sys/uio.h>
#include <unistd.h>

#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/diag_params.h"
#include "redundancy_health/pairmirror/protocol/exchange.h"

cpg_mcast_fn g_cpg_mcast = cpg_mcast_joined;

void send_cpg_command(sync_context *ctx, uint32_t command, uint32_t send_flags,
                      const result_record *result, const uint8_t *payload, size_t payload_size) {
  cpg_header h;
  h.magic = CPG_MSG_MAGIC;
  h.command = command;
  h.flags = send_flags;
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
  if (!(send_flags & SEND_NO_END)) end_exchange_full(ctx, 0, nullptr);
}

cs_error_t send_cpg_message(sync_context *ctx, const uint8_t header[cpg_wire::kHeaderSize],
                            const uint8_t *payload, size_t payload_size) {
  PM_CHECK_ZERO(pthread_mutex_lock(&g_diag_params.mutex));
  bool fail = g_diag_params.cpg_send_fail;
  PM_CHECK_ZERO(pthread_mutex_unlock(&g_diag_params.mutex));
  if (fail) return CS_ERR_FAILED_OPERATION;

  iovec iov[2] = {{const_cast<uint8_t *>(header), cpg_wire::kHeaderSize},
                  {const_cast<uint8_t *>(payload), payload_size}};
  cs_error_t rc = CS_ERR_TRY_AGAIN;
  for (int call = 0; call < 100; ++call) {
    rc = g_cpg_mcast(ctx->cpg_handle, CPG_TYPE_AGREED, iov, payload_size ? 2 : 1);
    if (rc != CS_ERR_TRY_AGAIN) break;
    usleep(10 * 1000);
  }
  return rc;
}

cpg_message_check check_cpg_message(const uint8_t *msg, size_t len, cpg_header *hdr) {
  if (len < cpg_wire::kHeaderSize) return cpg_message_check::invalid;
  *hdr = cpg_wire::decode(msg);
  if (hdr->magic != CPG_MSG_MAGIC || hdr->command > kLastWireCommand)
    return cpg_message_check::invalid;
  return cpg_message_check::ok;
}

uint32_t effective_sender(uint32_t local_nodeid, uint32_t nodeid, uint32_t pid, uint32_t own_pid) {
  if (nodeid == local_nodeid && pid != own_pid) return local_nodeid == 1 ? 2 : 1;
  return nodeid;
}

void on_cpg_message(cpg_handle_t handle, const cpg_name * /*group_name*/, uint32_t nodeid,
                    uint32_t pid, void *msg, size_t msg_len) {
  void *context = nullptr;
  cs_error_t rc = cpg_context_get(handle, &context);
  PM_CHECK(rc == CS_OK);
  auto *ctx = static_cast<sync_context *>(context);
  uint32_t sender = effective_sender(ctx->local_nodeid, nodeid, pid, uint32_t(getpid()));
  const auto *bytes = static_cast<const uint8_t *>(msg);
  cpg_header hdr;
  if (check_cpg_message(bytes, msg_len, &hdr) != cpg_message_check::ok) {
    end_exchange_error(ctx, "Invalid CPG message received");
    return;
  }
  on_sync_state_change(ctx, hdr.command, sender, &hdr, bytes + cpg_wire::kHeaderSize,
                       msg_len - cpg_wire::kHeaderSize);
}
