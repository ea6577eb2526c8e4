// Sending the pending updates one at a time, and building update messages
// (requests of the initiator, replies of the responder). Sync thread only.
#pragma once

#include "platform/result_record.h"
#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"

// Sends the next pending update, or ends the exchange when none is left.
void update_next_chunk(sync_context *ctx);

// Builds and sends one update message for `entry`; `path` is the local file
// read for PULL_ACK and PUSH_REQ; `result` (may be null) travels in the
// header. A failed result is also copied into ctx->cpg_result.
void send_update_message(sync_context *ctx, const file_entry *entry, const char *path,
                         const result_record *result);

const char *update_type_name(uint32_t type);
