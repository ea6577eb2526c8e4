// Decoding and encoding of the em_event record.
#include "platform/em_event.h"

#include <cstring>

#include "platform/le_bytes.h"

bool em_event_decode(const void *buf, size_t len, em_event_view *out) {
  // The length test must precede the subtraction below, which would wrap around for a short
  // record.
  if (buf == nullptr || out == nullptr || len < kEmEventJsonOffset) return false;
  const auto *p = static_cast<const uint8_t *>(buf);
  // Filled locally and copied at the end, so a rejected record leaves *out as it was.
  em_event_view v;
  v.header.category = le::get_i32(p + offsetof(em_event_header, category));
  v.header.code = le::get_i32(p + offsetof(em_event_header, code));
  v.header.component_type = le::get_i32(p + offsetof(em_event_header, component_type));
  v.header.instance = le::get_i32(p + offsetof(em_event_header, instance));
  v.header.argument = le::get_i32(p + offsetof(em_event_header, argument));
  const char *text = reinterpret_cast<const char *>(p + kEmEventJsonOffset);
  const size_t room = len - kEmEventJsonOffset;
  // The search is bounded by the received length. A 23-byte record holding "{}" and a NUL has room
  // 3 and yields 2 characters; without the NUL, 22 bytes give the same text with json_terminated
  // false.
  const void *nul = std::memchr(text, '\0', room);
  v.json_terminated = nul != nullptr;
  v.em_event_json = std::string_view(
      text, v.json_terminated ? size_t(static_cast<const char *>(nul) - text) : room);
  *out = v;
  return true;
}

size_t em_event_encode(const em_event_header &header, std::string_view em_event_json, void *buf,
                       size_t cap) {
  const size_t need = kEmEventJsonOffset + em_event_json.size() + 1;
  // Checked before the first write, so a buffer that is too small stays unchanged.
  if (buf == nullptr || cap < need) return 0;
  auto *p = static_cast<uint8_t *>(buf);
  le::put_i32(p + offsetof(em_event_header, category), header.category);
  le::put_i32(p + offsetof(em_event_header, code), header.code);
  le::put_i32(p + offsetof(em_event_header, component_type), header.component_type);
  le::put_i32(p + offsetof(em_event_header, instance), header.instance);
  le::put_i32(p + offsetof(em_event_header, argument), header.argument);
  // An empty view may have a null data pointer, which memcpy must not receive even for zero bytes.
  if (!em_event_json.empty()) std::memcpy(p + kEmEventJsonOffset, em_event_json.data(), em_event_json.size());
  p[need - 1] = 0;
  return need;
}

std::string em_event_build(const em_event_header &header, std::string_view em_event_json) {
  // Sized exactly as the encoder requires, so its 0 result cannot occur: "{}" needs 20 + 2 + 1 =
  // 23 bytes.
  std::string out(kEmEventJsonOffset + em_event_json.size() + 1, '\0');
  em_event_encode(header, em_event_json, out.data(), out.size());
  return out;
}
