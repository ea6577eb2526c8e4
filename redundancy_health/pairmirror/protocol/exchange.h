// The exchange state machine: one synchronisation pass between the two EMs,
// driven by wire messages, membership events and local start requests.
// Everything here runs on the sync thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "redundancy_health/pairmirror/protocol/cpg_header.h"

// Handles one event. `sender` equals ctx->local_nodeid for own messages and
// for local events; `hdr` is the received header (null for local events),
// followed by `payload` of `size` bytes.
void on_sync_state_change(sync_context *ctx, uint32_t command, uint32_t sender,
                          const cpg_header *hdr, const uint8_t *payload, size_t size);

inline constexpr uint32_t CHECK_PEER_IDS = 0x1;
inline constexpr uint32_t CHECK_SEQUENCE = 0x4;
void check_message_ids(sync_context *ctx, uint32_t exchange_id, uint32_t sequence_id,
                       uint32_t check_flags);
void accept_peer_lock(sync_context *ctx, uint32_t exchange_id, uint32_t sequence_id);

// Begins the reason of an exchange that failed because the peer reported
// a failed update in its MSG_UPDATE_ACK; the peer's reason follows.
inline constexpr const char *kPeerFailurePrefix = "Peer: ";

const char *sync_command_name(uint32_t command);
