// The replication fault event put on the EM's event bus at the end of an
// exchange on the active EM: 1036 bytes, little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/le_bytes.h"

inline constexpr uint32_t kReplicationFaultEventCode = 0x80000702;
inline constexpr uint32_t kReplicationFaultId = 0x000F0018;
inline constexpr int32_t REPL_STATUS_OK = 1;
inline constexpr int32_t REPL_STATUS_FAULT = 4;

namespace fault_event_wire {
inline constexpr size_t kMateOffset = 0;
inline constexpr size_t kIdOffset = 4;
inline constexpr size_t kStatusOffset = 8;
inline constexpr size_t kPaddingOffset = 12;
inline constexpr size_t kPaddingSize = 1024;
inline constexpr size_t kSize = 1036;
static_assert(kPaddingOffset + kPaddingSize == kSize);

inline std::array<uint8_t, kSize> encode(int32_t mate_em, int32_t status) {
  std::array<uint8_t, kSize> rec{};
  le::put_i32(rec.data() + kMateOffset, mate_em);
  le::put_u32(rec.data() + kIdOffset, kReplicationFaultId);
  le::put_i32(rec.data() + kStatusOffset, status);
  return rec;
}
}  // namespace fault_event_wire
