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

// Scans one directory of `area`; the area root has depth 0.
void scan_dir(sync_context *ctx, file_entry **list, EVP_MD_CTX *mdctx, uint32_t area,
              char letter, const char *dir_path, int depth);

// Reads, hashes and lists the regular file `file` (an entry naming it; the
// caller keeps it) with its lstat status, and writes its digest file when it
// is larger than 65,536 bytes. `dir_fd` is an open descriptor of the file's
// directory (or AT_FDCWD); the file is opened relative to it.
void scan_file(sync_context *ctx, file_entry **list, EVP_MD_CTX *mdctx, char letter,
               const file_entry *file, const struct stat &st, int dir_fd);
