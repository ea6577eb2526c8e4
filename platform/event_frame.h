// One event-bus datagram: the event code, then the event record. Layout of
// the 32-bit little-endian target; see docs/wire-formats.md.
//
//   offset 0  u32 code (little-endian)
//   offset 4  the record, 0 to kEventMaxRecord bytes (the rest of the datagram)
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/event_bus.h"
#include "platform/le_bytes.h"

struct event_frame_header {
  uint8_t code[4];  // little-endian
};
static_assert(sizeof(event_frame_header) == 4);
static_assert(offsetof(event_frame_header, code) == 0);

inline constexpr size_t kEventFrameHeaderSize = sizeof(event_frame_header);
inline constexpr size_t kEventFrameMax = kEventFrameHeaderSize + kEventMaxRecord;
static_assert(kEventFrameMax == 65540);

// The top byte of a code is its class; a receiver's mask selects classes.
inline constexpr uint32_t kEventClassMask = 0xFF000000u;
inline constexpr bool event_mask_matches(uint32_t code, uint32_t mask) {
  return (code & mask & kEventClassMask) != 0;
}

inline event_frame_header event_frame_encode(uint32_t code) {
  event_frame_header h{};
  le::put_u32(h.code, code);
  return h;
}

// A datagram seen as code and record; `record` points into the datagram.
struct event_frame_view {
  uint32_t code;
  const uint8_t *record;
  size_t record_len;
};

// Splits a received datagram of n bytes. Returns 0, or -1 (errno EMSGSIZE)
// when it is shorter than the header or longer than kEventFrameMax.
int event_frame_decode(const uint8_t *dgram, size_t n, event_frame_view *out);
