#include "redundancy_health/pairmirror/protocol/update_message.h"

#include <cstring>

#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"

namespace update_wire {

bool relative_path_is_safe(const char *path) {
  const char *p = path;
  for (;;) {
    const char *slash = std::strchr(p, '/');
    size_t len = slash ? size_t(slash - p) : std::strlen(p);
    // Empty components (a leading, doubled or trailing "/") and "." or ".."
    // never come from a scan; "." would name a folder, ".." leave it.
    if (len == 0 || (p[0] == '.' && (len == 1 || (len == 2 && p[1] == '.')))) return false;
    if (!slash) return true;
    p = slash + 1;
  }
}

parse_error parse(const uint8_t *msg, size_t size, parsed *out) {
  if (size <= kFixedSize) return parse_error::malformed;
  fields f;
  f.update_type = le::get_u32(msg + kTypeOffset);
  f.data_valid = msg[kDataValidOffset];
  f.area = le::get_u32(msg + kAreaOffset);
  f.is_private = msg[kPrivateOffset];
  f.file_size = le::get_u32(msg + kFileSizeOffset);
  f.begin_offs = le::get_u32(msg + kBeginOffset);
  f.end_offs = le::get_u32(msg + kEndOffset);
  if (f.area >= kAreaCount) return parse_error::malformed;
  const void *nul = std::memchr(msg + kPathOffset, '\0', size - kPathOffset);
  if (!nul) return parse_error::malformed;
  const char *path = reinterpret_cast<const char *>(msg + kPathOffset);
  if (!relative_path_is_safe(path)) return parse_error::malformed;
  const uint8_t *data = static_cast<const uint8_t *>(nul) + 1;
  out->f = f;
  out->relative_path = path;
  out->data = data;
  out->data_size = uint32_t(msg + size - data);
  // The entries are made before the range is judged, so the fields above
  // are filled in either case.
  if (f.end_offs - f.begin_offs > kMaxChunkSize) return parse_error::chunk_too_large;
  // Usable data covers the chunk's range exactly, and the range lies inside
  // the file: nothing is ever written past either.
  bool carries_data = (f.update_type == PULL_ACK || f.update_type == PUSH_REQ) && f.data_valid;
  if (carries_data && (out->data_size != f.end_offs - f.begin_offs || f.end_offs > f.file_size))
    return parse_error::malformed;
  return parse_error::none;
}

}  // namespace update_wire
