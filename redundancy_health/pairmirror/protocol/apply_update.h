// The receiving end of the update transfer: applies a received update
// message to the local files and answers it. Sync thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"

// Handles the payload of a MSG_UPDATE_REQ (responder, ST_PEERLOCK) or
// MSG_UPDATE_ACK (initiator, ST_UPDATE). Malformed messages end the
// exchange, and so do messages this side does not take: an answer that is
// not the one to the outstanding request, a pulled chunk sent as a
// request, a write or delete in this EM's own area. File errors travel in
// the reply (or, for a pulled chunk, into ctx->cpg_result).
void on_update_chunk(sync_context *ctx, const uint8_t *payload, size_t size);

// Creates the missing directories above `path` (mode 0755). Returns 0 or an
// errno value.
int ensure_parent_directory(const char *path);

// Tells the platform about a changed file that it knows by name.
void process_updated_file(const file_entry *local);

struct replicated_file {
  int id;
  int category;
  const char *name;
};
// 15 rows; the last ("INVALID") ends the search.
extern const replicated_file replicated_file_table[15];
