// Fuzzes the parse of the stored subscription item.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "em_rest/events/kovaEventSubsystem/subscription_item.h"

// Checks what the reader promises about an item it accepts; input it rejects simply ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // Casting away const is harmless here, because the stream is opened for reading only.
  FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (in == nullptr) return 0;
  int64_t next_id = 0;
  std::vector<subscription_record> records;
  if (read_subscription_item(in, &next_id, &records)) {
    if (records.size() > EM_MAX_KOVA_EVENT_SUBSCRIPTIONS) std::abort();
    for (const auto &rec : records) {
      // A length equal to the field's size or more means the text has no terminator inside its
      // field.
      if (rec.event_type_count < 0 || rec.event_type_count > KOVA_MAX_EVENT_TYPES ||
          std::strlen(rec.destination) >= sizeof rec.destination ||
          std::strlen(rec.http_headers) >= sizeof rec.http_headers ||
          std::strlen(rec.created) >= sizeof rec.created) {
        std::abort();
      }
    }
  }
  std::fclose(in);
  return 0;
}
