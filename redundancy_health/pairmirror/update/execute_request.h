// Executing a client's update request on the sync thread: the local rename
// or delete, then the exchange that brings the peer into line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "redundancy_health/pairmirror/frame/sync_context.h"

// Runs the request in ctx->current_rpc_msg (stage RPC_REQUESTING, not yet
// taken up). Ends in ON_SYNC_REQ from self once its local part took effect
// (progress RPC_LOCAL_DONE), or in end_exchange_full with END_NO_EXCHANGE
// and an error. Does nothing (logged) when no request waits to be taken
// up, so an empty or answered request is never executed. Sync thread only,
// while no exchange runs; takes ctx->rpc_mutex briefly.
void on_sync_rpc_update(sync_context *ctx);

// Splits a request payload into source and destination (both pointing into
// `msg`). False when two NULs are not found within `size` bytes.
bool parse_update_request(const char *msg, size_t size, const char **src, const char **dst);

// The printable copy of a bad request: bytes 0x20..0x7E as themselves,
// others as "\xNN", stopping once the copy is longer than 94 characters.
std::string printable_request_copy(const uint8_t *msg, size_t size);
