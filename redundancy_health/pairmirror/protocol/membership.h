// Membership of the "em-sync" group as a bit set, and the corosync
// configuration-change callback that keeps it.
#pragma once

#include <corosync/cpg.h>

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t MEMBER_SELF = 0x01;
inline constexpr uint32_t MEMBER_PEER = 0x02;
inline constexpr uint32_t JOINED_SELF = 0x04;
inline constexpr uint32_t JOINED_PEER = 0x08;
inline constexpr uint32_t LEFT_SELF = 0x10;
inline constexpr uint32_t LEFT_PEER = 0x20;

// ORs `self_bit` for each entry that is this process (own node id and own
// pid) and `peer_bit` for every other entry; 0 for an empty list.
uint32_t classify_members(uint32_t local_nodeid, const cpg_address *list, size_t count,
                          uint32_t self_bit, uint32_t peer_bit);

// corosync configuration-change callback; runs on the sync thread inside
// cpg_dispatch. Stores the new bits in g_context.cpg_membership_flags and
// feeds ON_CPG_LEFT, then ON_CPG_JOINED, to the exchange state machine.
void on_cpg_config(cpg_handle_t handle, const cpg_name *group_name, const cpg_address *member_list,
                   size_t member_list_entries, const cpg_address *left_list,
                   size_t left_list_entries, const cpg_address *joined_list,
                   size_t joined_list_entries);
