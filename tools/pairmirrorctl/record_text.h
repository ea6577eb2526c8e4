// Decoding and printing of the 128-byte result record that pairmirror
// returns for update requests (layout in docs/wire-formats.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pairmirrorctl {

struct Record {
  bool success = false;
  bool local_ok = false;
  bool remote_ok = false;
  bool expected = false;
  bool failed = false;
  uint32_t peer_present = 0;  // 'Y', 'N', or 0 when no exchange ran
  std::string reason;
};

// Decodes `size` bytes; false unless size is exactly 128.
bool decode_record(const uint8_t *bytes, size_t size, Record *out);

// One "name: value" line per field.
std::string format_record_text(const Record &r);
// One JSON object, no trailing newline.
std::string format_record_json(const Record &r);

}  // namespace pairmirrorctl
