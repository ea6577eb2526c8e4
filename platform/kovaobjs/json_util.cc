// JSON helpers of the object library: parsing, member access, identifiers,
// copying and releasing.
#include <climits>
#include <cstring>
#include <memory>

#include "platform/kovaobjs/json_text.h"
#include "platform/kovaobjs/kovaobjs.h"

json_object *kova_parse_json(std::string_view text) {
  if (text.size() > size_t(INT_MAX) || text.find('\0') != std::string_view::npos) return nullptr;
  // One tokener per thread, reset for every text: making one allocates
  // its whole parse stack.
  thread_local std::unique_ptr<json_tokener, void (*)(json_tokener *)> reused(nullptr,
                                                                              json_tokener_free);
  if (!reused) reused.reset(json_tokener_new());
  json_tokener *tok = reused.get();
  if (tok == nullptr) return nullptr;
  json_tokener_reset(tok);
  json_object *value = json_tokener_parse_ex(tok, text.data(), int(text.size()));
  const bool whole_text_read = json_tokener_get_error(tok) == json_tokener_continue;
  if (whole_text_read) {
    // The text ended where a value may still go on (a bare number, or an
    // unfinished value): a NUL tells the tokener the input is complete.
    value = json_tokener_parse_ex(tok, "", 1);
  }
  if (json_tokener_get_error(tok) != json_tokener_success) {
    // Either malformed or incomplete (the text ended inside a value).
    json_object_put(value);
    value = nullptr;
  } else if (!whole_text_read) {
    // Only white space may follow the value.
    for (size_t i = json_tokener_get_parse_end(tok); i < text.size(); ++i) {
      const char c = text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        json_object_put(value);
        value = nullptr;
        break;
      }
    }
  }
  json_tokener_reset(tok);  // holds no part of the value
  return value;
}

json_object *str_to_json_log(const char *text) {
  if (text == nullptr) return nullptr;
  return kova_parse_json(std::string_view(text));
}

int get_string_value(json_object *object, const char *name, int flags, const char **value) {
  if (object == nullptr || name == nullptr || value == nullptr || flags != 0) return -1;
  if (!json_object_is_type(object, json_type_object)) return -1;
  json_object *member = nullptr;
  if (!json_object_object_get_ex(object, name, &member)) return -1;
  if (!json_object_is_type(member, json_type_string)) return -1;
  *value = json_object_get_string(member);
  return 0;
}

int string_to_subscription_id(const char *text, int64_t *id) {
  if (text == nullptr || id == nullptr || *text == '\0') return -1;
  int64_t v = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    const int digit = *p - '0';
    if (v > (INT64_MAX - digit) / 10) return -1;
    v = v * 10 + digit;
  }
  *id = v;
  return 0;
}

json_object *json_object_dup(json_object *object) {
  if (object == nullptr) return nullptr;
  json_object *copy = nullptr;
  if (json_object_deep_copy(object, &copy, nullptr) != 0) return nullptr;
  return copy;
}

void json_object_free(json_object *object) {
  if (object != nullptr) json_object_put(object);
}
