// The update message: payload of MSG_UPDATE_REQ and MSG_UPDATE_ACK. A
// 32-byte fixed part, the relative path with its NUL, then the chunk data.
// Little-endian; see docs/wire-formats.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/le_bytes.h"

enum update_type_t : uint32_t {
  PULL_REQ = 0,
  PULL_ACK = 1,
  PUSH_REQ = 2,
  PUSH_ACK = 3,
  PUSH_DEL_REQ = 4,
  PUSH_DEL_ACK = 5,
  PUSH_NOP = 6,
};

inline constexpr uint32_t kMaxChunkSize = 65536;

namespace update_wire {
inline constexpr size_t kTypeOffset = 0;
inline constexpr size_t kOneOffset = 4;
inline constexpr size_t kDataValidOffset = 5;
inline constexpr size_t kAreaOffset = 8;
inline constexpr size_t kPrivateOffset = 12;
inline constexpr size_t kFileSizeOffset = 20;
inline constexpr size_t kBeginOffset = 24;
inline constexpr size_t kEndOffset = 28;
inline constexpr size_t kPathOffset = 32;
inline constexpr size_t kFixedSize = 32;

struct fields {
  uint32_t update_type;
  uint8_t data_valid;
  uint32_t area;
  uint8_t is_private;
  uint32_t file_size;
  uint32_t begin_offs;
  uint32_t end_offs;
};

// Writes the fixed part; reserved bytes are zeroed. `out` holds kFixedSize.
inline void encode_fixed(const fields &f, uint8_t *out) {
  std::memset(out, 0, kFixedSize);
  le::put_u32(out + kTypeOffset, f.update_type);
  out[kOneOffset] = 1;
  out[kDataValidOffset] = f.data_valid;
  le::put_u32(out + kAreaOffset, f.area);
  out[kPrivateOffset] = f.is_private;
  le::put_u32(out + kFileSizeOffset, f.file_size);
  le::put_u32(out + kBeginOffset, f.begin_offs);
  le::put_u32(out + kEndOffset, f.end_offs);
}

// A received message after the structural checks: the path is a
// NUL-terminated text inside the payload, the data runs to its end.
struct parsed {
  fields f;
  const char *relative_path;
  const uint8_t *data;
  uint32_t data_size;
};

enum class parse_error { none, malformed, chunk_too_large };

// Checks a received payload: more than 32 bytes, area at most 3, a NUL
// after the path inside the payload, a path of plain names
// (relative_path_is_safe); then a chunk range of at most 65536 bytes; then, for a
// PULL_ACK or PUSH_REQ with data_valid set, data of exactly the range's
// length and a range that ends at or before file_size (malformed
// otherwise). Never reads outside [msg, msg + size). *out is filled for
// chunk_too_large and for none.
parse_error parse(const uint8_t *msg, size_t size, parsed *out);

// True when `path` is a non-empty relative path of plain names: it has no
// empty component (no leading, doubled or trailing "/") and no "." or ".."
// component.
bool relative_path_is_safe(const char *path);
}  // namespace update_wire
