// Whole-file replacement of files that the peer protocol changes chunk by
// chunk. The chunks of one file go into a private copy beside it,
// "TempUpdate_<name>.XXXXXX" (the scan never lists such a name, so the copy
// is never replicated), which starts as the file's current content (the
// peer sends only the chunks that differ) cut to the new size. The copy is
// renamed over the file, with the file's mode, once its chunks cover the
// whole file or the exchange that carried them ends cleanly; an exchange
// that is cut removes it, so readers and the next exchange only ever see
// the old file or the new one, never a mixture.
//
// Everything here runs on the sync thread, which owns the set of open
// copies; no lock. Copies hold no open descriptor between chunks.
#pragma once

#include <cstdint>
#include <string>

#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"

// Writes `size` bytes at `begin` into the copy of `path` (an absolute path
// whose folder exists), making the copy on the first chunk for that path
// in this exchange. `file_size` is the file's new size and `is_private` its
// permission class (the file's own mode is kept when its class matches,
// else 0600 or 0644). The copy is put in place at once when the chunks
// received so far cover [0, file_size), or when `last_of_file` says that no
// other chunk of the file follows in this exchange. Returns 0 or an errno
// value; on failure the copy is removed and the file keeps its old content.
int write_chunk_to_copy(const char *path, uint32_t file_size, bool is_private, uint32_t begin,
                        const uint8_t *data, uint32_t size, bool last_of_file);

// Allocates the space of the chunk that follows, in the file, the chunk
// written last into the open copy, when the copy still lacks chunks: the
// space a hole leaves there, within the copy's size; nothing the copy holds
// changes. The write of that chunk then costs less when it comes. Called
// once the chunk written last has been acknowledged, while the next request
// is on its way; a file system that cannot do it is left alone.
void reserve_next_chunk();

// True for the last chunk of a file of `file_size` bytes as the scan cuts
// it: the one that begins at the last multiple of 65,536 not above the size
// (empty when the size is such a multiple) and ends at the size.
constexpr bool is_last_chunk(uint32_t begin, uint32_t end, uint32_t file_size) {
  return end == file_size && begin == file_size - file_size % 65536;
}

// The initiator's side of the rule above, for the chunks it pushes: orders
// ctx->pending_updates once, before its first entry is sent. For a push of
// one chunk of a file larger than one chunk, the file's last chunk (the
// one that ends at file_size) always goes, and goes after the file's other
// chunks: it is added when the comparison left it out as unchanged, and
// put behind them when it comes first. Everything else keeps its order.
// The responder can then put its copy in place before acknowledging that
// last chunk, so that a request answered "done on both" is in place on
// both. Ordering an ordered list changes nothing.
void order_last_chunks(sync_context *ctx);

// True when this exchange has begun a copy of `path`: its folder exists and
// the way to it was cleared with its first chunk.
bool has_copy(const char *path);

// The sender could not read a chunk that it was to send (data_valid 0):
// the copies of this exchange may lack chunks and are never put in place.
void mark_copies_incomplete();

// Drops the copy of `path`, if any (the file was deleted or is being
// written whole by the exchange).
void discard_copy(const char *path);

// The exchange ended cleanly: puts every copy in place, unless one was
// marked incomplete, in which case every copy is removed. Returns 0, or
// the errno value of the first copy that could not be put in place, its
// path in *failed_path (the others are still put in place).
int put_copies_in_place(std::string *failed_path);

// put_copies_in_place when ctx->cpg_result holds no error, else
// discard_copies. A copy that cannot be put in place is recorded in
// ctx->cpg_result ("Unable to update file (%s): %s", flags 0x14).
void complete_copies(sync_context *ctx);

// The exchange was cut: removes every copy; the files keep their old
// content. Also clears the incomplete mark for the next exchange.
void discard_copies();

// Number of copies open (for tests).
int open_copy_count();
