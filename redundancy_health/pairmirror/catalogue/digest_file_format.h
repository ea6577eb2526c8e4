// The digest file: a cache of the chunk digests of one data file larger
// than 65,536 bytes, kept beside it. ASCII text, lines ended by a single
// line feed; see docs/wire-formats.md ("Digest file").
//
//   Digest-V1 <size> <mtime>\n              size: unsigned decimal bytes;
//                                           mtime: signed decimal seconds
//   <40 hex digits> <begin %08x> <end %08x>\n   one per chunk, ascending
#pragma once

#include <cstddef>

namespace digest_file {

// Name of the digest file of "<name>": this prefix, then the name.
inline constexpr char kPrefix[] = ".$SyncDigest$";
inline constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;
static_assert(kPrefixLen == 13);

// Writing: size, modification time (both 64-bit on every target).
inline constexpr const char *kHeaderFormat = "Digest-V1 %llu %lld\n";
// Reading: size, time and the line feed must all convert.
inline constexpr const char *kHeaderScanFormat = "Digest-V1 %u %lld%1[\n]";
// Writing: digest, begin_offs, end_offs.
inline constexpr const char *kChunkFormat = "%s %08x %08x\n";
// Reading: digest (at most 40 characters), begin_offs, end_offs, line feed.
inline constexpr const char *kChunkScanFormat = "%40s %x %x%1[\n]";

// Every line is read into a buffer of this size; a longer line does not
// parse.
inline constexpr size_t kLineBufferSize = 256;

// Files of up to this size get no digest file.
inline constexpr unsigned long kMinDataSize = 65536;

// Length of a chunk line: 40 + 1 + 8 + 1 + 8 + line feed.
inline constexpr size_t kChunkLineLen = 40 + 1 + 8 + 1 + 8 + 1;
static_assert(kChunkLineLen == 59);

}  // namespace digest_file
