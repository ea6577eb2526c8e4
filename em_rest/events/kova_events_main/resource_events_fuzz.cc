// Fuzzes the em_event intake side of the object library: decoding, the
// table lookup, and every create-event function on arbitrary records;
// every event text made is valid UTF-8 JSON.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "em_rest/events/kova_events_main/kova_resource_table.h"
#include "platform/em_event.h"
#include "platform/kovaobjs/event_text_check.h"
#include "platform/kovaobjs/kovaobjs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size heap copy, so any read past the record is caught.
  std::vector<uint8_t> record(data, data + size);
  em_event_view view;
  if (em_event_decode(record.data(), record.size(), &view))
    (void)find_kova_resource(view.header.component_type, view.header.category, view.header.code);
  for (const kova_resource *const *r = kova_resource_table; *r != nullptr; ++r) {
    if ((*r)->create_event == nullptr) continue;
    json_object *event =
        (*r)->create_event(*r, record.data(), uint32_t(record.size()), "1-1");
    if (event != nullptr) {
      kova_fuzz_check_event_text(event);
      (void)get_kova_event_type_from_event(event);
      json_object_free(event);
    }
  }
  return 0;
}
