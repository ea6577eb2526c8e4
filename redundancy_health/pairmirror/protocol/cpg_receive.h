// Receiving the framed messages of the "em-sync" group: the structural
// check and the hand-over to the exchange state machine. Sync thread only.
#pragma once

#include <corosync/cpg.h>

#include <cstddef>
#include <cstdint>

#include "redundancy_health/pairmirror/protocol/cpg_header.h"

// The corosync deliver callback; runs inside cpg_dispatch.
void on_cpg_message(cpg_handle_t handle, const cpg_name *group_name, uint32_t nodeid, uint32_t pid,
                    void *msg, size_t msg_len);

// Outcome of the structural check of a received message.
enum class cpg_message_check { ok, invalid };
// A message is valid with at least 148 bytes, the magic and a wire command
// (0..5). On ok, *hdr holds the decoded header.
cpg_message_check check_cpg_message(const uint8_t *msg, size_t len, cpg_header *hdr);

// The node id the state machine sees for a sender: a process on our own
// node that is not us counts as the peer (2 if we are node 1, else 1).
uint32_t effective_sender(uint32_t local_nodeid, uint32_t nodeid, uint32_t pid, uint32_t own_pid);
