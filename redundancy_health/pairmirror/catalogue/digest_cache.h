// In-memory chunk digests of small files (at most 65,536 bytes, which have
// no digest file), so that a rescan need not read and hash a file that has
// not changed since it was last read.
//
// An entry is keyed by the file's device and inode and holds its size, its
// modification and change times in nanoseconds and the digest of its first
// chunk (the second chunk of a 65,536-byte file is always empty). It is
// kept only when the file's change time is older than the moment the entry
// was taken (just before the file was read) by more than the file system's
// timestamp granularity, and a lookup trusts it only when size and times
// are equal: a file changed in the same tick as the read, with the same
// size, keeps its times, and is read again.
//
// At most kDigestCacheMaxEntries files are held (in a table of 64-byte
// slots at most 4/5 full: 80 to 160 bytes each);
// files beyond that are read at every scan. Sync thread only (the scan); no
// lock. The cache is not persisted.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "redundancy_health/pairmirror/catalogue/sha1_chunk.h"

// Largest file the cache holds.
inline constexpr uint64_t kDigestCacheMaxSize = 65536;
// Most files held.
inline constexpr size_t kDigestCacheMaxEntries = 50000;

// The timestamp granularity assumed for a file with status `st`: two
// seconds when both its times are whole seconds (a file system that stores
// seconds only, or a stamp that happens to fall on one: being careful costs
// one read), else the tick of the kernel's coarse clock, from which file
// times are taken, and at least 10 ms.
int64_t timestamp_granularity_ns(const struct stat &st);

// Nanoseconds since the epoch of a file time.
int64_t to_ns(const timespec &t);

// Whether the file with status `st` may have changed at or after `taken_ns`
// (wall_clock_ns() taken before it was read): its change time is not older
// than that by more than the timestamp granularity.
bool changed_since(const struct stat &st, int64_t taken_ns);

// Nanoseconds since the epoch, of the wall clock that file times follow.
int64_t wall_clock_ns();

// Marks the start of a scan of every area: entries that the scan neither
// looks up nor stores are dropped by digest_cache_end_scan.
void digest_cache_begin_scan();
void digest_cache_end_scan();

// The first chunk's digest of the file with status `st` (a regular file of
// at most kDigestCacheMaxSize bytes) when a trusted entry holds it; false
// otherwise.
bool digest_cache_lookup(const struct stat &st, uint8_t sha1[kSha1Size]);

// Stores the digest of the first chunk of the file with status `st`, read in
// full from `taken_ns` (wall_clock_ns() taken before the read began) on.
void digest_cache_store(const struct stat &st, int64_t taken_ns, const uint8_t sha1[kSha1Size]);

// Drops every entry (tests, and a change of the rules).
void digest_cache_clear();
size_t digest_cache_size();
