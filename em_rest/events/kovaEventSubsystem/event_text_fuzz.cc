// Fuzzes the plain form and the POST body made from an event's shared text:
// for any JSON value, they must equal what json-c renders from the value
// itself (plain, without slash escapes), byte for byte.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "em_rest/events/kovaEventSubsystem/curl_session.h"
#include "em_rest/events/kovaEventSubsystem/event_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  json_tokener *tok = json_tokener_new();
  json_object *value =
      json_tokener_parse_ex(tok, reinterpret_cast<const char *>(data), static_cast<int>(size));
  json_tokener_free(tok);
  if (value == nullptr) return 0;
  constexpr int kFlags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;
  kova_event_text text = kova_render_event(value);
  if (kova_plain_json(*text) != json_object_to_json_string_ext(value, kFlags)) std::abort();
  json_object *payload = build_events_payload(json_object_get(value));
  if (kova_events_body(*text) != json_object_to_json_string_ext(payload, kFlags)) std::abort();
  json_object_put(payload);
  json_object_put(value);
  return 0;
}
