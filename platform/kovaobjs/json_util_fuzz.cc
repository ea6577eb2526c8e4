// Fuzzes the JSON helpers the intake applies to em_event_json: parsing,
// string member access, subscription identifiers, and the mending that
// makes any parsed value render as valid UTF-8 JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/kovaobjs/event_text_check.h"
#include "platform/kovaobjs/kovaobjs.h"
#include "platform/kovaobjs/valid_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated
  int64_t id = 0;
  (void)string_to_subscription_id(text.c_str(), &id);
  json_object *parsed = str_to_json_log(text.c_str());
  const char *origin = nullptr;
  if (get_string_value(parsed, "OriginOfCondition", 0, &origin) == 0)
    (void)string_to_subscription_id(origin, &id);
  json_object *copy = json_object_dup(parsed);
  copy = kova_json_make_valid(copy);  // as when em_event_json becomes an event's "Data"
  kova_fuzz_check_event_text(copy);
  json_object_free(copy);
  json_object_free(parsed);
  return 0;
}
