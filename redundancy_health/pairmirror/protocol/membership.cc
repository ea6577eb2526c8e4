/*
 * Turns the member, joined and left lists of a corosync configuration change into one set of bits
 * and drives the exchange state machine from it. The callback finds its sync_context through the
 * handle and stores the new bits before it feeds any event, so the handlers see the new
 * membership. Departures are fed before arrivals when one change carries both.
 */
#include "redundancy_health/pairmirror/protocol/membership.h"

#include <unistd.h>

#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/protocol/exchange.h"

uint32_t classify_members(uint32_t local_nodeid, const cpg_address *list, size_t count,
                          uint32_t self_bit, uint32_t peer_bit) {
  uint32_t bits = 0;
  uint32_t own_pid = uint32_t(getpid());
  // The node id alone is not enough: a second daemon on this node, with another pid, counts as the
  // peer.
  for (size_t i = 0; i < count; ++i)
    bits |= (list[i].nodeid == local_nodeid && list[i].pid == own_pid) ? self_bit : peer_bit;
  return bits;
}

void on_cpg_config(cpg_handle_t handle, const cpg_name *group_name, const cpg_address *member_list,
                   size_t member_list_entries, const cpg_address *left_list,
                   size_t left_list_entries, const cpg_address *joined_list,
                   size_t joined_list_entries) {
  void *context = nullptr;
  cs_error_t rc = cpg_context_get(handle, &context);
  EM_CHECK(rc == CS_OK);
  auto *ctx = static_cast<sync_context *>(context);
  uint32_t me = ctx->local_nodeid;
  uint32_t flags =
      classify_members(me, member_list, member_list_entries, MEMBER_SELF, MEMBER_PEER) |
      classify_members(me, joined_list, joined_list_entries, JOINED_SELF, JOINED_PEER) |
      classify_members(me, left_list, left_list_entries, LEFT_SELF, LEFT_PEER);
  ctx->cpg_membership_flags = flags;
  if (flags & (LEFT_SELF | LEFT_PEER))
    on_sync_state_change(ctx, ON_CPG_LEFT, me, nullptr, nullptr, 0);
  if (flags & (JOINED_SELF | JOINED_PEER))
    on_sync_state_change(ctx, ON_CPG_JOINED, me, nullptr, nullptr, 0);
  // The name is printed by its length, so it needs no terminating NUL.
  daemon_log(7, false, "CPG config change [%.*s]: flags=%02x", int(group_name->length),
             group_name->value, ctx->cpg_membership_flags);
}
