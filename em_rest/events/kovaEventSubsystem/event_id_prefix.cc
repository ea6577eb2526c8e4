/*
 * Chooses the event-identifier prefix of a run so that it differs from the stored one and keeps
 * the parity of the bay number. Loading steps past the stored value; saving writes the current
 * prefix, which the next load steps past in turn. Storage failures are not returned to the caller:
 * they end in a default or a log line.
 */
#include "em_rest/events/kovaEventSubsystem/event_id_prefix.h"

#include <cstdio>

#include "em_rest/events/kovaEventSubsystem/kova_log.h"
#include "em_rest/events/kovaEventSubsystem/subscription.h"
#include "platform/le_bytes.h"
#include "platform/role.h"
#include "platform/storage.h"

int64_t next_kova_event_prefix(bool have_stored, int64_t stored, int bay) {
  int64_t b = bay;  // widened with its sign
  if (!have_stored || stored == -1) return b;
  // Unsigned arithmetic: a stored value near the top wraps instead of
  // overflowing.
  auto u = static_cast<uint64_t>(stored);
  // For bay 1, stored 7 gives 9 and stored 8 gives 9; for bay 2, stored 7 gives 8 and stored 8
  // gives 10.
  if (static_cast<int64_t>(u & 1) == b % 2) return static_cast<int64_t>(u + 2);
  return static_cast<int64_t>(u + 1);
}

void init_next_nv_kova_event_id(void) {
  storage_handle *h = nullptr;
  uint8_t bytes[8];
  size_t got = 0;
  if (storage_open(STORAGE_AREA_ITEMS, KOVA_EVENT_PREFIX_ITEM, STORAGE_MODE_READ, &h) == 0) {
    got = std::fread(bytes, 1, sizeof bytes, storage_stream(h));
    storage_close(h);
  }
  // A failed open leaves the byte count at 0, so a missing item and a short one are treated alike.
  bool have_stored = got == sizeof bytes;
  int64_t stored = have_stored ? static_cast<int64_t>(le::get_u64(bytes)) : 0;
  event_id_prefix = next_kova_event_prefix(have_stored, stored, get_local_em_bay_num());
  if (!have_stored) KOVA_LOG(6, "KOVA event prefix defaulted to %lld", (long long)event_id_prefix);
}

void write_next_nv_kova_event_id_to_file(void) {
  storage_handle *h = nullptr;
  if (storage_open(STORAGE_AREA_ITEMS, KOVA_EVENT_PREFIX_ITEM, STORAGE_MODE_WRITE, &h) != 0) {
    KOVA_LOG(3, "storage_open fails!");
    return;
  }
  uint8_t bytes[8];
  le::put_u64(bytes, static_cast<uint64_t>(event_id_prefix));
  if (std::fwrite(bytes, 1, sizeof bytes, storage_stream(h)) != sizeof bytes) {
    KOVA_LOG(3, "fwrite fails!");
  }
  // fwrite may only have filled the stdio buffer, so a write error can first show at the close.
  if (storage_close(h) != 0) KOVA_LOG(3, "storage_close fails!");
}
