// The receiving end of the update transfer: applies a received update
// message to the local files and answers it. Sync thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"

// Handles the payload of a MSG_UPDATE_REQ (responder) or MSG_UPDATE_ACK
// (initiator). Malformed messages end the exchange; file errors travel in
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
