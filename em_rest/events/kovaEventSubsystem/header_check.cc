/*
 * Decides whether a subscription's header text may be stored, by testing what each member would
 * look like as a header line. The JSON text is parsed, each string, integer or boolean member is
 * turned into its text form, and name and value go through the same member check. No state is kept
 * between calls.
 */
#include "em_rest/events/kovaEventSubsystem/header_check.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>

namespace {

// HTTP token characters: letters, digits and !#$%&'*+-.^_`|~
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating NUL of the list, so zero has to be excluded separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

}  // namespace

bool kova_header_member_ok(const char *name, const char *value) {
  if (name == nullptr || value == nullptr || name[0] == 0) return false;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
    if (!is_token_char(*p)) return false;
  }
  // Read as unsigned bytes, so that UTF-8 bytes from 0x80 up pass instead of comparing as negative
  // and below 0x20.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; ++p) {
    if ((*p < 0x20 && *p != '\t') || *p == 0x7f) return false;
  }
  return true;
}

bool kova_http_headers_ok(const char *http_headers) {
  if (http_headers == nullptr || http_headers[0] == 0) return true;
  json_tokener *tok = json_tokener_new();
  if (tok == nullptr) return false;
  json_object *obj = json_tokener_parse_ex(tok, http_headers, static_cast<int>(std::strlen(http_headers)));
  // Must be read before the tokener is freed. Text that stops early, such as {"a":1, reports
  // "continue" rather than success.
  bool complete = json_tokener_get_error(tok) == json_tokener_success;
  json_tokener_free(tok);
  if (!complete || obj == nullptr || !json_object_is_type(obj, json_type_object)) {
    json_object_put(obj);
    return true;  // no header lines come from it
  }
  bool ok = true;
  json_object_object_foreach(obj, name, member) {
    char number[24];
    const char *value = nullptr;
    switch (json_object_get_type(member)) {
      case json_type_string:
        // A string with an embedded NUL would be cut there; refuse it.
        if (std::strlen(json_object_get_string(member)) !=
            static_cast<size_t>(json_object_get_string_len(member))) {
          ok = false;
        }
        value = json_object_get_string(member);
        break;
      case json_type_int:
        std::snprintf(number, sizeof number, "%d", json_object_get_int(member));
        value = number;
        break;
      case json_type_boolean:
        value = json_object_get_boolean(member) ? "true" : "false";
        break;
      default:
        continue;  // never becomes a header line
    }
    if (!kova_header_member_ok(name, value)) ok = false;
  }
  json_object_put(obj);
  return ok;
}
