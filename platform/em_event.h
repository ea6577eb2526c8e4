// The platform event record `em_event`, as event_receive hands it to
// kova_events: five little-endian int32 words, then a NUL-terminated JSON
// object text. A wire format; see docs/wire-formats.md ("em_event").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The fixed part of the record, in the byte order of the 32-bit
// little-endian target. Never cast a received buffer to this struct: use
// em_event_decode, which reads the words byte by byte within the length.
struct em_event_header {
  int32_t category;        // event category (matched against a table row)
  int32_t code;            // event code within the category
  int32_t component_type;  // enclosure component type
  int32_t instance;        // bay or instance number of the component
                           // concerned; the intake does not read it
  int32_t argument;        // test event (200/231): the event type to deliver
};
static_assert(sizeof(em_event_header) == 20);
static_assert(offsetof(em_event_header, category) == 0);
static_assert(offsetof(em_event_header, code) == 4);
static_assert(offsetof(em_event_header, component_type) == 8);
static_assert(offsetof(em_event_header, instance) == 12);
static_assert(offsetof(em_event_header, argument) == 16);

// Offset of `em_event_json`, the text that follows the five words.
inline constexpr size_t kEmEventJsonOffset = 20;
static_assert(kEmEventJsonOffset == sizeof(em_event_header));

// A decoded record. `em_event_json` points into the caller's buffer and is
// only valid while that buffer is; it is length-bounded and never read past
// the received length.
struct em_event_view {
  em_event_header header{};
  // The JSON text: the bytes from offset 20 up to the first NUL, or up to
  // the end of the record when no NUL follows within the received length.
  std::string_view em_event_json;
  // False when the record ended before a NUL terminated the text (the text
  // above is then everything after offset 20).
  bool json_terminated = false;
};

// Decodes `len` bytes at `buf`. Returns false, leaving *out untouched, for a
// record shorter than the 20-byte header (or a null buffer): such a record
// carries no event. A missing NUL after the text is tolerated as described
// above. Reads only buf[0 .. len).
bool em_event_decode(const void *buf, size_t len, em_event_view *out);

// Writes the header, the text and its NUL at `buf` (capacity `cap`).
// Returns the record length (20 + text length + 1), or 0 when it does not
// fit; a text with an embedded NUL is cut there by every reader.
size_t em_event_encode(const em_event_header &header, std::string_view em_event_json,
                       void *buf, size_t cap);

// The same into a new string of bytes (for tools and tests).
std::string em_event_build(const em_event_header &header, std::string_view em_event_json);
