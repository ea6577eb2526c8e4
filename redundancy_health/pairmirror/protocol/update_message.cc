#include "redundancy_health/pairmirror/protocol/update_message.h"

#include <cstring>

namespace update_wire {

bool relative_path_is_safe(const char *path) {
  if (path[0] == '/') return false;
  const char *p = path;
  while (*p) {
    const char *slash = std::strchr(p, '/');
    size_t len = slash ? size_t(slash - p) : std::strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return false;
    if (!slash) break;
    p = slash + 1;
  }
  return true;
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
  if (f.area > 3) return parse_error::malformed;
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
  return parse_error::none;
}

}  // namespace update_wire
