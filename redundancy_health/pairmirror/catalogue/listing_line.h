// The listing line: the text that names one chunk of one replicated file
// in the listings the two EMs exchange and compare. ASCII, single spaces,
// no newline; see docs/wire-formats.md ("Listing line").
//
//   pos  width  content
//     0      1  area code letter
//     2     40  SHA-1 digest, lowercase hexadecimal
//    43      8  begin_offs, %08x
//    52      8  end_offs, %08x
//    61      1  'P' private, 'G' shared
//    63    ...  relative path, unchanged (may hold spaces)
#pragma once

#include <cstddef>

namespace listing_line {

// Rendering: letter, digest, begin_offs, end_offs, permission, path.
inline constexpr const char *kFormat = "%c %s %08x %08x %c %s";
// Reading on the receiver: letter, begin_offs, end_offs, and the position
// just after the permission field. The path starts after the one blank
// that follows; blanks at its start belong to the path.
inline constexpr const char *kScanFormat = "%c %*s %x %x %*s%n";

inline constexpr size_t kDigestHexLen = 40;
inline constexpr size_t kOffsetHexLen = 8;

inline constexpr size_t kLetterPos = 0;
inline constexpr size_t kDigestPos = kLetterPos + 2;
inline constexpr size_t kBeginPos = kDigestPos + kDigestHexLen + 1;
inline constexpr size_t kEndPos = kBeginPos + kOffsetHexLen + 1;
inline constexpr size_t kPermissionPos = kEndPos + kOffsetHexLen + 1;
inline constexpr size_t kPathPos = kPermissionPos + 2;
// Length of a line whose relative path is empty.
inline constexpr size_t kFixedLen = kPathPos;

static_assert(kDigestPos == 2);
static_assert(kBeginPos == 43);
static_assert(kEndPos == 52);
static_assert(kPermissionPos == 61);
static_assert(kPathPos == 63);

inline constexpr char kPrivateLetter = 'P';
inline constexpr char kSharedLetter = 'G';

}  // namespace listing_line
