// Framing of the command sockets: a 12-byte header, then the payload.
// Little-endian fields; see docs/wire-formats.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cmd_frame {

inline constexpr uint32_t kRequestMagic = 0x43444d52;  // "RMDC" on the wire
inline constexpr uint32_t kReplyMagic = 0x43444d41;    // "AMDC"
// Largest payload either way. A request announcing more is answered with
// kStatusTooLarge and the connection is closed without reading the payload.
inline constexpr uint32_t kMaxPayload = 64u * 1024;
// Statuses the server itself sends (the callbacks use small non-negative
// codes and -1).
inline constexpr int32_t kStatusTooLarge = -7;
inline constexpr int32_t kStatusBadFrame = -8;

struct Header {
  uint32_t magic;
  uint32_t word1;  // request: message type; reply: status (int32)
  uint32_t length; // payload bytes that follow
};
inline constexpr size_t kHeaderSize = 12;

inline void put_u32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline uint32_t get_u32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void encode(const Header &h, uint8_t out[kHeaderSize]) {
  put_u32(out, h.magic); put_u32(out + 4, h.word1); put_u32(out + 8, h.length);
}
inline Header decode(const uint8_t in[kHeaderSize]) {
  return Header{get_u32(in), get_u32(in + 4), get_u32(in + 8)};
}

}  // namespace cmd_frame
