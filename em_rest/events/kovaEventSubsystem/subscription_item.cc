#include "em_rest/events/kovaEventSubsystem/subscription_item.h"

bool read_subscription_item(FILE *in, int64_t *next_id, std::vector<subscription_record> *records) {
  records->clear();
  uint8_t header[SUBSCRIPTION_FILE_HEADER_SIZE];
  if (std::fread(header, 1, sizeof header, in) != sizeof header) return false;
  int32_t count;
  decode_subscription_file_header(header, &count, next_id);
  // A count outside 0..6 cannot come from our store: the item is damaged.
  if (count < 0 || count > EM_MAX_KOVA_EVENT_SUBSCRIPTIONS) return false;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t bytes[SUBSCRIPTION_RECORD_SIZE] = {};
    if (std::fread(bytes, 1, sizeof bytes, in) != sizeof bytes) return false;
    subscription_record rec;
    decode_subscription_record(bytes, &rec);
    // Neither can a record listing more types than it holds, or fewer than none.
    if (rec.event_type_count < 0 || rec.event_type_count > KOVA_MAX_EVENT_TYPES) return false;
    records->push_back(rec);
  }
  return true;
}
