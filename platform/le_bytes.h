// Little-endian field access for the wire formats (the EM is a 32-bit
// little-endian machine; the formats are written in its byte order).
#pragma once

#include <cstdint>

namespace le {

inline void put_u32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint32_t get_u32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_i32(uint8_t *p, int32_t v) { put_u32(p, uint32_t(v)); }
inline int32_t get_i32(const uint8_t *p) { return int32_t(get_u32(p)); }
inline void put_u64(uint8_t *p, uint64_t v) {
  put_u32(p, uint32_t(v));
  put_u32(p + 4, uint32_t(v >> 32));
}
inline uint64_t get_u64(const uint8_t *p) { return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32; }

}  // namespace le
