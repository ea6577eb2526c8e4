/*
 * Turns the raw bytes of a result record into a Record and renders that as aligned text or as
 * JSON. decode_record runs first and is the only step that touches raw bytes; both formatters work
 * from the Record alone, so they can run in either order. They share peer_text, which keeps
 * unprintable peer values out of the output.
 */
#include "tools/pairmirrorctl/record_text.h"

#include <json-c/json.h>

#include <cstring>

#include "platform/le_bytes.h"
#include "platform/result_record.h"

namespace pairmirrorctl {
namespace {

constexpr size_t kRecordSize = 128;
constexpr size_t kSuccessOffset = 0;
constexpr size_t kLocalOkOffset = 1;
constexpr size_t kRemoteOkOffset = 2;
constexpr size_t kExpectedOffset = 3;
constexpr size_t kFailedOffset = 4;
constexpr size_t kPeerPresentOffset = 8;
constexpr size_t kReasonOffset = 12;
constexpr size_t kReasonSize = 116;
// The decoder reads by these offsets instead of through the struct, so the build stops if
// result_record's layout drifts from them.
static_assert(sizeof(result_record) == kRecordSize);
static_assert(offsetof(result_record, success) == kSuccessOffset);
static_assert(offsetof(result_record, local_ok) == kLocalOkOffset);
static_assert(offsetof(result_record, remote_ok) == kRemoteOkOffset);
static_assert(offsetof(result_record, expected) == kExpectedOffset);
static_assert(offsetof(result_record, failed) == kFailedOffset);
static_assert(offsetof(result_record, peer_present) == kPeerPresentOffset);
static_assert(offsetof(result_record, reason) == kReasonOffset);
static_assert(kReasonOffset + kReasonSize == kRecordSize);

// The range test uses the full 32 bits before narrowing to char: 0x59 gives "Y", while 0x159 gives
// "?" instead of being cut down to "Y". Zero gives an empty string.
std::string peer_text(uint32_t peer_present) {
  if (peer_present >= 0x20 && peer_present < 0x7f) return std::string(1, char(peer_present));
  return peer_present == 0 ? "" : "?";
}

const char *yes_no(bool b) {
  return b ? "yes" : "no";
}

}  // namespace

bool decode_record(const uint8_t *bytes, size_t size, Record *out) {
  // This check must come first, since the fixed offsets below are read without further bounds
  // tests. On failure *out is left untouched.
  if (size != kRecordSize) return false;
  out->success = bytes[kSuccessOffset] != 0;
  out->local_ok = bytes[kLocalOkOffset] != 0;
  out->remote_ok = bytes[kRemoteOkOffset] != 0;
  out->expected = bytes[kExpectedOffset] != 0;
  out->failed = bytes[kFailedOffset] != 0;
  out->peer_present = le::get_u32(bytes + kPeerPresentOffset);
  const char *reason = reinterpret_cast<const char *>(bytes + kReasonOffset);
  // The reason may fill all 116 bytes with no terminating NUL, so strnlen keeps the scan inside
  // the record.
  out->reason.assign(reason, strnlen(reason, kReasonSize));
  return true;
}

std::string format_record_text(const Record &r) {
  std::string out;
  out += std::string("success:      ") + yes_no(r.success) + "\n";
  out += std::string("local_ok:     ") + yes_no(r.local_ok) + "\n";
  out += std::string("remote_ok:    ") + yes_no(r.remote_ok) + "\n";
  out += std::string("expected:     ") + yes_no(r.expected) + "\n";
  out += std::string("failed:       ") + yes_no(r.failed) + "\n";
  std::string peer = peer_text(r.peer_present);
  // Zero prints as "-" here, but stays an empty string in the JSON form.
  out += "peer_present: " + (peer.empty() ? std::string("-") : peer) + "\n";
  out += "reason:       " + r.reason + "\n";
  return out;
}

std::string format_record_json(const Record &r) {
  json_object *o = json_object_new_object();
  json_object_object_add(o, "success", json_object_new_boolean(r.success));
  json_object_object_add(o, "local_ok", json_object_new_boolean(r.local_ok));
  json_object_object_add(o, "remote_ok", json_object_new_boolean(r.remote_ok));
  json_object_object_add(o, "expected", json_object_new_boolean(r.expected));
  json_object_object_add(o, "failed", json_object_new_boolean(r.failed));
  json_object_object_add(o, "peer_present",
                         json_object_new_string(peer_text(r.peer_present).c_str()));
  json_object_object_add(
      o, "reason", json_object_new_string_len(r.reason.data(), static_cast<int>(r.reason.size())));
  // The returned text belongs to the JSON object, so it is copied into out before the object is
  // released.
  std::string out =
      json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  // Adding the values handed their ownership to o, so this one put frees them too.
  json_object_put(o);
  return out;
}

}  // namespace pairmirrorctl
