#include "redundancy_health/pairmirror/protocol/cpg_receive.h"

#include "platform/dbg.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "redundancy_health/pairmirror/protocol/end_exchange.h"
#include "redundancy_health/pairmirror/protocol/exchange.h"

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
  EM_CHECK(rc == CS_OK);
  auto *ctx = static_cast<sync_context *>(context);
  uint32_t sender = effective_sender(ctx->local_nodeid, nodeid, pid, uint32_t(debug_log_pid()));
  const auto *bytes = static_cast<const uint8_t *>(msg);
  cpg_header hdr;
  if (check_cpg_message(bytes, msg_len, &hdr) != cpg_message_check::ok) {
    end_exchange_error(ctx, "Invalid CPG message received");
    return;
  }
  on_sync_state_change(ctx, hdr.command, sender, &hdr, bytes + cpg_wire::kHeaderSize,
                       msg_len - cpg_wire::kHeaderSize);
}
