// Byte images of the messages the two pairmirrors exchange, for tests and
// the fuzz corpus. They are built with the daemon's own encoders, so a caller
// states only the fields; the byte layout itself is checked against literal
// bytes in tests/golden/.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "redundancy_health/pairmirror/protocol/cpg_header.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"

namespace peer_bytes {

using Bytes = std::vector<uint8_t>;

// A header with our magic and the given fields; everything else, the result
// record included, is zero.
inline cpg_header header(uint32_t command, uint32_t flags, uint32_t exchange_id,
                         uint32_t sequence_id) {
  cpg_header h{};
  h.magic = CPG_MSG_MAGIC;
  h.command = command;
  h.flags = flags;
  h.exchange_id = exchange_id;
  h.sequence_id = sequence_id;
  return h;
}

// The header's wire image, then `payload`.
inline Bytes cpg_message(const cpg_header &h, const Bytes &payload = {}) {
  Bytes b(cpg_wire::kHeaderSize + payload.size());
  cpg_wire::encode(h, b.data());
  std::copy(payload.begin(), payload.end(), b.begin() + cpg_wire::kHeaderSize);
  return b;
}

// An update message: the fixed part, the path, its NUL (left out when `nul`
// is false, as a malformed message would), then `data`.
inline Bytes update_message(const update_wire::fields &f, std::string_view path,
                            const Bytes &data = {}, bool nul = true) {
  Bytes b(update_wire::kFixedSize + path.size() + (nul ? 1 : 0) + data.size());
  update_wire::encode_fixed(f, b.data());
  std::copy(path.begin(), path.end(), b.begin() + update_wire::kFixedSize);
  std::copy(data.begin(), data.end(), b.end() - std::ptrdiff_t(data.size()));
  return b;
}

}  // namespace peer_bytes
