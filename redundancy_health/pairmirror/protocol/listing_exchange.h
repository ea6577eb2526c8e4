// The middle of an exchange: the responder's listing and the initiator's
// comparison. Sync thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"

// Responder, on MSG_LISTING_REQ: repeats the client's rename carried in the
// payload (when allowed, on the paths that name the same files here), scans
// with its own letters and answers MSG_LISTING_ACK with every listing line.
void gather_file_listing(sync_context *ctx, const uint8_t *payload, size_t size);

// Initiator, on MSG_LISTING_ACK: scans for comparison, merges the peer's
// lines, deletes local area-2 files the peer no longer has, and leaves the
// updates to send in ctx->pending_updates.
void compare_synced_files(sync_context *ctx, const uint8_t *payload, size_t size);

// The initiator scans its own areas right after sending its listing
// request, while the responder scans for its listing, rather than after
// the listing has arrived. The scan taken ahead serves only the exchange it
// was taken for (compare_synced_files takes it up): while this EM waits for
// the listing, nothing of the exchange changes its areas. A release or the
// end of the exchange discards it. Failures of the scan are kept with it
// and recorded in ctx->cpg_result when it is taken up, as if it had been
// made then.
void scan_ahead_for_comparison(sync_context *ctx);
void discard_scan_ahead();

// Parses a received listing (NUL-terminated lines) into peer entries pushed
// onto *list. Returns false when the payload is not NUL-terminated (nothing
// parsed); invalid lines are skipped, each recording "Malformed enty in CPG
// message" in ctx->cpg_result. *count receives the number of peer entries.
bool parse_peer_listing(sync_context *ctx, const uint8_t *payload, size_t size, file_entry **list,
                        uint32_t *count);
