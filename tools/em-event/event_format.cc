/*
 * Renders an event code and its record as text, trying the most specific reading first.
 * describe_event decodes platform-class records as em_events, then recognises the replication
 * fault by code and exact length, and shows the rest as raw with a hex dump. The helpers keep
 * unprintable bytes out of the result, so a decoded event stays on one line.
 */
#include "tools/em-event/event_format.h"

#include <cstdio>
#include <string_view>

#include "platform/em_event.h"
#include "platform/le_bytes.h"
#include "redundancy_health/pairmirror/protocol/fault_event.h"

namespace em_event_tool {
namespace {

constexpr uint32_t kClassMask = 0xFF000000u;
constexpr uint32_t kPlatformClass = 0x40000000u;

std::string format(const char *fmt, auto... args) {
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  // snprintf returns the length it wanted, which can exceed the buffer, so the result is cut to
  // 255 characters. Text of open length, such as the JSON, is therefore appended outside format().
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(size_t(n), sizeof buf - 1));
}

// Printable ASCII as is, everything else as \xNN; backslash doubled.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Doubling the backslash keeps a literal \x0a in the text distinct from an escaped newline
    // byte.
    if (c == '\\')
      out += "\\\\";
    else if (c >= 0x20 && c < 0x7f)
      out += char(c);
    else
      out += format("\\x%02x", c);
  }
  return out;
}

std::string hex_dump(const uint8_t *p, size_t len) {
  std::string out;
  size_t shown = std::min(len, kMaxDumpBytes);
  for (size_t off = 0; off < shown; off += 16) {
    out += format("  %04zx ", off);
    std::string ascii;
    for (size_t i = off; i < off + 16; ++i) {
      if (i < shown) {
        out += format(" %02x", p[i]);
        ascii += (p[i] >= 0x20 && p[i] < 0x7f) ? char(p[i]) : '.';
      } else {
        // Pads a short last row by the width of one byte, so its ASCII column lines up: a row of 4
        // bytes gets 12 such pads.
        out += "   ";
      }
    }
    out += "  " + ascii + "\n";
  }
  if (shown < len) out += format("  ... %zu more bytes\n", len - shown);
  return out;
}

const char *repl_status_name(int32_t status) {
  switch (status) {
    case REPL_STATUS_OK:
      return "REPL_STATUS_OK";
    case REPL_STATUS_FAULT:
      return "REPL_STATUS_FAULT";
    default:
      return "unknown";
  }
}

}  // namespace

std::string describe_event(uint32_t code, const void *rec, size_t len) {
  const auto *p = static_cast<const uint8_t *>(rec);
  std::string head = format("0x%08X len=%zu ", code, len);

  em_event_view ev;
  // The class is tested first, so `ev` is filled and read only for platform codes. A platform
  // record that does not decode falls through to the raw form.
  if ((code & kClassMask) == kPlatformClass && em_event_decode(p, len, &ev)) {
    const em_event_header &h = ev.header;
    return head +
           format("em_event category=%d code=%d component_type=%d instance=%d argument=%d",
                  h.category, h.code, h.component_type, h.instance, h.argument) +
           " json=" + printable(ev.em_event_json) + (ev.json_terminated ? "" : " (no NUL)") + "\n";
  }
  // The exact length match keeps the fixed-offset reads below inside the record; the same code
  // with another length is shown raw.
  if (code == kReplicationFaultEventCode && len == fault_event_wire::kSize) {
    int32_t mate = le::get_i32(p + fault_event_wire::kMateOffset);
    uint32_t id = le::get_u32(p + fault_event_wire::kIdOffset);
    int32_t status = le::get_i32(p + fault_event_wire::kStatusOffset);
    // Non-zero padding does not reject the record; it only adds a remark to the line.
    bool padding_zero = true;
    for (size_t i = 0; i < fault_event_wire::kPaddingSize; ++i)
      padding_zero = padding_zero && p[fault_event_wire::kPaddingOffset + i] == 0;
    return head + format("replication_fault mate=%d id=0x%08X status=%d (%s)%s\n", mate, id, status,
                         repl_status_name(status), padding_zero ? "" : " padding not zero");
  }
  // An empty record gets no dump, so its whole output is one line such as "0x80000001 len=0 raw".
  return head + "raw\n" + (len ? hex_dump(p, len) : "");
}

}  // namespace em_event_tool
