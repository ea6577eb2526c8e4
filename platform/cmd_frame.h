// Framing of the command sockets: a 12-byte header, then the payload.
// Little-endian fields; see docs/wire-formats.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/le_bytes.h"

namespace cmd_frame {

inline constexpr uint32_t kRequestMagic = 0x43444d52;  // "RMDC" on the wire
inline constexpr uint32_t kReplyMagic = 0x43444d41;    // "AMDC"
// Largest payload either way. A request announcing more is answered with
// kStatusTooLarge and the connection is closed without reading the payload.
inline constexpr uint32_t kMaxPayload = 64u * 1024;
// Statuses the server itself sends (the callbacks use small non-negative
// codes and -1). Each comes with an empty payload, and the server closes
// the connection after it.
inline constexpr int32_t kStatusTooLarge = -7;       // request payload over kMaxPayload
inline constexpr int32_t kStatusBadFrame = -8;       // request header without kRequestMagic
inline constexpr int32_t kStatusDenied = -9;         // peer credentials not admitted
inline constexpr int32_t kStatusBusy = -10;          // too many connections open at once
inline constexpr int32_t kStatusReplyTooLarge = -11; // the callback's reply was over kMaxPayload

struct Header {
  uint32_t magic;
  uint32_t word1;  // request: message type; reply: status (int32)
  uint32_t length; // payload bytes that follow
};
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kWord1Offset = 4;
inline constexpr size_t kLengthOffset = 8;
static_assert(sizeof(Header) == kHeaderSize);
static_assert(offsetof(Header, magic) == kMagicOffset);
static_assert(offsetof(Header, word1) == kWord1Offset);
static_assert(offsetof(Header, length) == kLengthOffset);

using le::get_u32;
using le::put_u32;

inline void encode(const Header &h, uint8_t out[kHeaderSize]) {
  put_u32(out + kMagicOffset, h.magic);
  put_u32(out + kWord1Offset, h.word1);
  put_u32(out + kLengthOffset, h.length);
}
inline Header decode(const uint8_t in[kHeaderSize]) {
  return Header{get_u32(in + kMagicOffset), get_u32(in + kWord1Offset), get_u32(in + kLengthOffset)};
}

// Outcome of looking at the bytes of a frame received so far.
enum class Parse {
  kNeedMore,  // fewer bytes than the header, or than header + payload
  kComplete,  // one whole frame; *out describes it
  kBadMagic,  // the header's magic is wrong: not a frame of ours
  kTooLarge,  // the header announces more than kMaxPayload
};

// One frame seen by parse_request/parse_reply. `payload` points into the
// caller's buffer and is set only for kComplete.
struct Frame {
  uint32_t word1 = 0;  // request: message type; reply: status
  uint32_t length = 0;
  const uint8_t *payload = nullptr;
};

// Checks `len` bytes received so far against the frame layout with the
// given magic. The header is checked as soon as its 12 bytes are there, so
// an oversized or foreign frame is refused before any payload is read;
// *out gets word1 and length from then on (also for kNeedMore), and the
// payload pointer once the frame is complete. Bytes after the frame are
// ignored. Pure function; the server's and the client's only parser.
inline Parse parse_frame(uint32_t magic, const uint8_t *buf, size_t len, Frame *out) {
  if (len < kHeaderSize) return Parse::kNeedMore;
  const Header h = decode(buf);
  if (h.magic != magic) return Parse::kBadMagic;
  if (h.length > kMaxPayload) return Parse::kTooLarge;
  out->word1 = h.word1;
  out->length = h.length;
  if (len - kHeaderSize < h.length) return Parse::kNeedMore;
  out->payload = buf + kHeaderSize;
  return Parse::kComplete;
}
inline Parse parse_request(const uint8_t *buf, size_t len, Frame *out) {
  return parse_frame(kRequestMagic, buf, len, out);
}
inline Parse parse_reply(const uint8_t *buf, size_t len, Frame *out) {
  return parse_frame(kReplyMagic, buf, len, out);
}

}  // namespace cmd_frame
