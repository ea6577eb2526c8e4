/*
 * Formats event identifiers and hands out queue keys from three process-wide counters. The two
 * identifier forms share event_id_prefix but count separately under one mutex, while the keys have
 * a mutex of their own. All values come from take(), which does no locking itself.
 */
#include "em_rest/events/kovaEventSubsystem/event_id.h"

#include <pthread.h>

#include <cstdio>

#include "em_rest/events/kovaEventSubsystem/kova_assert.h"
#include "em_rest/events/kovaEventSubsystem/subscription.h"

namespace {

pthread_mutex_t event_id_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t key_mutex = PTHREAD_MUTEX_INITIALIZER;
// Each hands out its value, then advances; the value after -1 is 1, so 0
// is never handed out.
int64_t event_sequence = 1;
int64_t overrun_event_sequence = 1;
int64_t event_key_counter = 1;

// The caller holds the counter's mutex. After INT64_MAX comes INT64_MIN, and the count then climbs
// to -1.
int64_t take(int64_t *counter) {
  int64_t value = *counter;
  // Advance in unsigned arithmetic: the counter wraps without overflow.
  auto next = static_cast<int64_t>(static_cast<uint64_t>(value) + 1);
  *counter = next == 0 ? 1 : next;
  return value;
}

}  // namespace

int get_kova_event_id(char *event_id, bool overrun) {
  EM_LOCK_GUARD(ids, &event_id_mutex);
  if (overrun) {
    std::snprintf(event_id, KOVA_EVENT_ID_SIZE, "%lldo-%lld", (long long)event_id_prefix,
                  (long long)take(&overrun_event_sequence));
  } else {
    std::snprintf(event_id, KOVA_EVENT_ID_SIZE, "%lld-%lld", (long long)event_id_prefix,
                  (long long)take(&event_sequence));
  }
  return 0;
}

int64_t on_get_key(void) {
  EM_LOCK_GUARD(keys, &key_mutex);
  return take(&event_key_counter);
}

void reset_kova_event_counters(void) {
  {
    // The inner block releases event_id_mutex before key_mutex is taken, so this function holds
    // one at a time.
    EM_LOCK_GUARD(ids, &event_id_mutex);
    event_sequence = 1;
    overrun_event_sequence = 1;
  }
  EM_LOCK_GUARD(keys, &key_mutex);
  event_key_counter = 1;
}
