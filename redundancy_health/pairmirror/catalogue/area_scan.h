// The scan of the replicated areas: one chunk entry per 65,536 bytes of
// every regular file, taken from the file's digest file while that can be
// trusted, else read and hashed (and the digest file rewritten).
//
// Sync thread only, inside an exchange: the scan reads into
// ctx->data_chunk_buf and records each failure in ctx->cpg_result (flags
// RESULT_FILE_ERROR | RESULT_SYNC_ERROR; the last one is left) and goes on
// with the next item. It returns nothing: the caller tests cpg_result.
// Entries are pushed at the head of `*list`, which owns them.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdint>

#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"

// Directories more than this many levels below an area root are not read.
inline constexpr int kMaxScanDepth = 16;

// Names skipped at every depth, whatever their type: a local client's
// temporary files.
inline constexpr char kTempUpdatePrefix[] = "TempUpdate_";

// Scans areas 0 ("A"), 3 ("V"), 1 and 2, in that order. Areas 1 and 2 are
// lettered "Q" and "P" for the local listing compared with a received one
// (`for_comparison`), "P" and "Q" for the listing sent to the peer.
void scan_all_areas(sync_context *ctx, file_entry **list, bool for_comparison);

// The same scan, made ahead of its use, that changes nothing in the areas:
// where a full scan would write a digest file (a file larger than 65,536
// bytes without a trusted one) or delete an orphaned one, it stops at once
// and returns false; the list is then incomplete and only good for
// freeing. True when the list is what scan_all_areas would have made.
bool scan_all_areas_unchanged(sync_context *ctx, file_entry **list, bool for_comparison);

// Whether the scan running now must leave the areas unchanged, and the
// note that it has met a file that a full scan would change (the scan then
// stops). Sync thread only.
bool scan_keeps_areas();
void scan_would_change_areas();

// Scans one directory of `area`; the area root has depth 0.
void scan_dir(sync_context *ctx, file_entry **list, EVP_MD_CTX *mdctx, uint32_t area, char letter,
              const char *dir_path, int depth);

// Reads, hashes and lists the regular file `path` (its full path) of
// `area` with its lstat status, and writes its digest file when it is
// larger than 65,536 bytes. `dir_fd` is an open descriptor of the file's
// directory (or AT_FDCWD); the file is opened relative to it.
void scan_file(sync_context *ctx, file_entry **list, EVP_MD_CTX *mdctx, uint32_t area, char letter,
               const char *path, const struct stat &st, int dir_fd);
