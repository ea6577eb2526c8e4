// The header of every message in the "em-sync" group: 148 bytes, then the
// command's payload. Little-endian; see docs/wire-formats.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/le_bytes.h"
#include "platform/result_record.h"

inline constexpr uint32_t CPG_MSG_MAGIC = 0x0A1FA1FA;

// Command codes; 0..5 travel on the wire, 6..9 are local events.
enum sync_command : uint32_t {
  MSG_LOCK_REQ = 0,
  MSG_LOCK_REL = 1,
  MSG_LISTING_REQ = 2,
  MSG_LISTING_ACK = 3,
  MSG_UPDATE_REQ = 4,
  MSG_UPDATE_ACK = 5,
  ON_SYNC_REQ = 6,
  ON_TIMEOUT = 7,
  ON_CPG_JOINED = 8,
  ON_CPG_LEFT = 9,
};
inline constexpr uint32_t kLastWireCommand = MSG_UPDATE_ACK;

// Send flags.
inline constexpr uint32_t SEND_PEER_IDS = 0x1;
inline constexpr uint32_t SEND_NO_END = 0x2;

struct cpg_header {
  uint32_t magic;
  uint32_t command;
  uint32_t flags;
  uint32_t exchange_id;
  uint32_t sequence_id;
  result_record result;
};

namespace cpg_wire {
inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kCommandOffset = 4;
inline constexpr size_t kFlagsOffset = 8;
inline constexpr size_t kExchangeIdOffset = 12;
inline constexpr size_t kSequenceIdOffset = 16;
inline constexpr size_t kResultOffset = 20;
inline constexpr size_t kHeaderSize = 148;
static_assert(kResultOffset + sizeof(result_record) == kHeaderSize);

inline void encode(const cpg_header &h, uint8_t out[kHeaderSize]) {
  le::put_u32(out + kMagicOffset, h.magic);
  le::put_u32(out + kCommandOffset, h.command);
  le::put_u32(out + kFlagsOffset, h.flags);
  le::put_u32(out + kExchangeIdOffset, h.exchange_id);
  le::put_u32(out + kSequenceIdOffset, h.sequence_id);
  // The result record is itself a byte layout with explicit offsets.
  std::memcpy(out + kResultOffset, &h.result, sizeof(result_record));
}

// `in` must hold at least kHeaderSize bytes.
inline cpg_header decode(const uint8_t *in) {
  cpg_header h;
  h.magic = le::get_u32(in + kMagicOffset);
  h.command = le::get_u32(in + kCommandOffset);
  h.flags = le::get_u32(in + kFlagsOffset);
  h.exchange_id = le::get_u32(in + kExchangeIdOffset);
  h.sequence_id = le::get_u32(in + kSequenceIdOffset);
  std::memcpy(&h.result, in + kResultOffset, sizeof(result_record));
  h.result.reason[sizeof h.result.reason - 1] = '\0';
  return h;
}
}  // namespace cpg_wire
