// The middle of an exchange: the responder's listing and the initiator's
// comparison. Sync thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"

// Responder, on MSG_LISTING_REQ: repeats the client's rename carried in the
// payload (when allowed, on the paths that name the same files here), scans
// with its own letters and answers MSG_LISTING_ACK with every listing line.
void gather_file_listing(sync_context *ctx, const uint8_t *payload, size_t size);

// Initiator, on MSG_LISTING_ACK: scans for comparison, merges the peer's
// lines, deletes local area-2 files the peer no longer has, and leaves the
// updates to send in ctx->pending_updates (see free_compared_entries).
void compare_synced_files(sync_context *ctx, const uint8_t *payload, size_t size);

// Frees the entries that the last comparison found nothing to do for. The
// comparison keeps them so that the first update can leave before they are
// freed; the next comparison and discard_scan_ahead free them too.
void free_compared_entries();

// Scans taken ahead of their use, so that each side scans while the other
// side works or a message is on its way, rather than one after the other:
// - the responder scans when it accepts the peer's lock, before the listing
//   request arrives. That scan must change nothing in the areas (no digest
//   file written or deleted: the peer may never ask for the listing); where
//   it would, it is dropped and the listing request scans in full;
// - the initiator scans right after sending its listing request, while the
//   responder scans.
// A scan taken ahead serves only the exchange it was taken for
// (gather_file_listing and compare_synced_files take it up), and only while
// nothing of the exchange can have changed the areas since: a rename
// repeated for the peer makes the responder scan again, and an applied
// update, a new lock, a release or the end of the exchange discard it.
// Failures of the scan are kept with it and recorded in ctx->cpg_result
// when it is taken up, as if it had been made then.
void scan_ahead_for_peer(sync_context *ctx);
void scan_ahead_for_comparison(sync_context *ctx);
void discard_scan_ahead();

// The MSG_LISTING_ACK payload of `list`: every listing line followed by
// one NUL, in list order, in one buffer of exactly that size (*size; an
// empty list gives an empty payload).
std::unique_ptr<uint8_t[]> build_listing(const file_entry *list, size_t *size);

// Parses a received listing (NUL-terminated lines) into peer entries pushed
// onto *list. Returns false when the payload is not NUL-terminated (nothing
// parsed); invalid lines are skipped, each recording "Malformed enty in CPG
// message" in ctx->cpg_result. *count receives the number of valid lines.
// `paired`, when given, sees each valid line first; a line for which it
// returns true gets no entry (the comparison has paired it with an equal
// local line).
bool parse_peer_listing(sync_context *ctx, const uint8_t *payload, size_t size, file_entry **list,
                        uint32_t *count, const std::function<bool(std::string_view)> &paired = {});
