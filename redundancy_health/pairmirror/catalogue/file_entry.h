// File entries: one chunk (at most 65,536 bytes) of one replicated file,
// and the listing line it renders to. Entries are made by the area scan and
// the digest-file reader (local files), by the listing parser (the peer's
// files) and by the receiver of update messages.
//
// Ownership: an entry owns `path` and `xmit_line`. Both normally live in
// the entry's own allocation (one malloc per entry); only free_file_entry
// releases them. A list owns its entries; lists are singly linked through
// `next`, and new entries are always pushed at the head, so a list holds
// its entries in the reverse order of their making. Entries are used on the
// sync thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>

#include "redundancy_health/pairmirror/catalogue/listing_line.h"

inline constexpr size_t kDigestStringSize = listing_line::kDigestHexLen + 1;

struct file_entry {
  uint32_t area;                   // area index 0..3
  uint8_t is_local;                // 1: this EM's file; 0: parsed from the peer's listing
  char *path;                      // owned (in the entry's block): area root + relative part
  const char *relative_path;       // borrowed: the part of `path` after the area root
  char *xmit_line;                 // owned listing line, or null until rendered
  char digest[kDigestStringSize];  // 40 lowercase hex digits; empty until computed
  uint8_t matched;                 // set by the listing comparison
  uint32_t update_type;            // update_type_t; PUSH_NOP at creation
  uint8_t is_private;              // see is_private_mode()
  uint32_t file_size;              // size of the whole file when scanned
  uint32_t begin_offs;             // offset of the chunk's first byte
  uint32_t end_offs;               // one past its last byte; end - begin <= 65,536
  file_entry *next;
};

// A file is private when its permission bits lack at least one bit of 0644
// (owner read and write, group read, other read): 0600 and 0444 are private,
// 0644, 0664 and 0755 are not.
constexpr bool is_private_mode(mode_t mode) {
  return (mode & 0644) != 0644;
}

// Allocates a zeroed entry with `area`, is_local 1 and PUSH_NOP. With a
// directory, path = directory without its trailing "/"s + "/" + name;
// without one (null), path = name, which is then a full path. The area
// must be 0..3 and the path must begin with that area's root: both are
// invariants of the callers, and a violation (like an allocation failure)
// is an assertion failure. The caller owns the result (free_file_entry).
file_entry *new_file_entry(uint32_t area, const char *directory, const char *name);

// Renders the listing line with code letter `letter` into a string owned
// by the entry and returns its length. `xmit_line` must still be null.
int compute_xmit_line(file_entry *entry, char letter);

// Gives the entry a copy of `line` (`len` bytes, no NUL among them) as its
// listing line. `xmit_line` must still be null.
void set_xmit_line(file_entry *entry, const char *line, size_t len);

// Frees `xmit_line`, `path` and the entry. Does nothing for null. Does not
// follow `next`.
void free_file_entry(file_entry *entry);

// Pushes `entry` at the head of the list `*head`, which takes it over.
inline void push_file_entry(file_entry **head, file_entry *entry) {
  entry->next = *head;
  *head = entry;
}

// Every exchange makes and frees one entry per chunk of both sides (about
// 300 bytes each). Keeps up to kKeptHeapBytes of freed heap in the process
// instead of returning it to the kernel after each exchange and faulting it
// in again for the next; blocks larger than that (512 KiB on a 32-bit
// system) still come from and go back to the kernel at once. Call once at
// start-up, before threads start.
inline constexpr int kKeptHeapBytes = 4 << 20;
void keep_entry_heap();

// Frees every entry of the list `*head` and leaves it empty.
void free_file_entry_list(file_entry **head);

// Number of entries in a list.
size_t file_entry_list_length(const file_entry *head);

// The sort order of entries, as a three-way comparison (negative, zero,
// positive): area ascending, then relative_path, then xmit_line
// (byte-wise), then local before peer. Both entries must be rendered.
inline int file_entry_order(const file_entry *a, const file_entry *b) {
  if (a->area != b->area) return a->area < b->area ? -1 : 1;
  int r = std::strcmp(a->relative_path, b->relative_path);
  if (r != 0) return r;
  r = std::strcmp(a->xmit_line, b->xmit_line);
  if (r != 0) return r;
  // Local first; two entries of the same side compare equal.
  return int(b->is_local != 0) - int(a->is_local != 0);
}

// qsort comparator over an array of `file_entry *`: area ascending, then
// relative_path, then xmit_line (byte-wise), then local before peer. All
// chunks of one file, local and peer, lie together, and a local line sits
// right before an equal peer line. Both entries must be rendered.
int compare_file_entries(const void *a, const void *b);
