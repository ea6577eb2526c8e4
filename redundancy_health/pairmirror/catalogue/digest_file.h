// Digest files: naming, the lookup and orphan check the scan makes for
// every regular file, loading a trusted digest file, and writing a fresh
// one while a data file is read in full. Format: digest_file_format.h.
// Everything here runs on the sync thread, inside an exchange; failures are
// recorded in ctx->cpg_result (scan_failure.h) and the scan carries on.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"

// The digest path of data file `path`: the part up to and including the
// last "/", then ".$SyncDigest$", then the name. Null when the name itself
// begins with ".$SyncDigest$" (the path is a digest file). The caller owns
// the result (free()).
char *compute_digest_path(const char *path);

// Deletes the digest file of `path` before the data file gets new content
// (a received chunk, a client's rename). A failure other than ENOENT is
// logged ("Could not remove stale digest file '%s': %s") and changes
// nothing else.
void remove_stale_digest_file(const char *path);

// Called by the scan for every regular file `name` of `directory`, with its
// lstat status. `dir_fd` is an open descriptor of `directory` (or
// AT_FDCWD): file operations are made relative to it, so they need no walk
// of the full path and follow no link swapped into it. `dir_has_digest_files`
// false (the scan saw no digest file in the directory) skips the lookup. A digest file gets the
// orphan check (deleted when its data file is gone) and is never listed; a data file gets the
// digest lookup. Returns whether the file needs no full scan: true for a digest file and for a data
// file whose chunk entries were taken from its digest file and pushed onto `*list` with code letter
// `letter`.
bool check_digest_file(sync_context *ctx, file_entry **list, uint32_t area, char letter,
                       const char *directory, const char *name, const struct stat &st, int dir_fd,
                       bool dir_has_digest_files = true);

// Reads `digest_path` (`digest_name` in `dir_fd`) for data file `name` of
// `directory`. Returns true when
// the digest file was trusted (its size and time equal st's) and read to
// its end; its chunk entries are then on `*list`. On false the data file
// must be read in full; entries already pushed stay on the list.
bool load_digest_file(sync_context *ctx, file_entry **list, uint32_t area, char letter,
                      const char *directory, const char *name, const struct stat &st,
                      const char *digest_path, int dir_fd, const char *digest_name);

// The digest file written while one data file larger than 65,536 bytes is
// read in full. The file survives only when every chunk was read and every
// line written; otherwise finish() removes it.
class digest_file_writer {
 public:
  digest_file_writer() = default;
  digest_file_writer(const digest_file_writer &) = delete;
  digest_file_writer &operator=(const digest_file_writer &) = delete;
  ~digest_file_writer();

  // Opens the digest file of `data_path` (truncating it) and writes the
  // header with st's size and time. `taken_ns` (wall_clock_ns() before the
  // data file's first byte was read) becomes the digest file's own
  // modification time when it is finished. `dir_fd` is the descriptor of the data
  // file's directory, or AT_FDCWD; it must stay open until finish(). When it cannot be opened, logs
  // that and stays inactive: the data file is then scanned without a digest file.
  void begin(int dir_fd, const char *data_path, const struct stat &st, int64_t taken_ns);
  // Writes the line of one hashed chunk, unless a write already failed.
  void add_chunk(const file_entry &chunk);
  // Closes the file. When a write or the close failed, or `data_error`
  // (errno of a failed open or read of the data file) is not 0, removes
  // it; when even that fails, ends the exchange through
  // g_catalogue_end_exchange.
  void finish(sync_context *ctx, int data_error);

 private:
  // Flushes the lines and sets the file's times to taken_ns_.
  void stamp_taken_time();

  FILE *file_ = nullptr;
  int dir_fd_ = -1;
  char *path_ = nullptr;        // owned
  const char *name_ = nullptr;  // last component of path_
  int error_ = 0;               // errno of the first failed write or close
  int64_t taken_ns_ = 0;
};
