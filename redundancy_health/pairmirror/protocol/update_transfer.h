// Sending the pending updates one at a time, and building update messages
// (requests of the initiator, replies of the responder). Sync thread only.
#pragma once

#include "platform/result_record.h"
#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"

// Sends the next pending update, or ends the exchange when none is left.
// The request sent stays in ctx->awaited_update until the next one.
void update_next_chunk(sync_context *ctx);

// Frees the pending updates and the awaited one, and releases the chunk
// source (the exchange is over).
void drop_pending_updates(sync_context *ctx);

// send_update_message keeps the file it last read chunks from open, so
// that the next chunk of the same file costs one read, not an open, seek
// and close. At every end of an exchange the file is closed here, so that a
// later exchange reads the file that its path names then.
void release_chunk_source();

// True when `m`, received by the initiator in an MSG_UPDATE_ACK, answers
// ctx->awaited_update: the reply type of its request and, for a pulled
// chunk, the same area (translated to ours), path and range.
bool answers_awaited_update(const sync_context *ctx, const update_wire::parsed &m);

// Builds and sends one update message for `entry`; `path` is the local file
// read for PULL_ACK and PUSH_REQ; `result` (may be null) travels in the
// header. A failed result is also copied into ctx->cpg_result.
void send_update_message(sync_context *ctx, const file_entry *entry, const char *path,
                         const result_record *result);

const char *update_type_name(uint32_t type);
