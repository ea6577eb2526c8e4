/*
 * Turns the create, get, update and delete commands into operations on subscription_head and keeps
 * the stored item in step with it. Create and update check the request's settings before taking
 * the mutex, then search the list for a clash and apply the change in memory. Only then do they
 * call write_subscription_to_file, which takes no argument and so works from the shared list and
 * counters. A failed store is undone in memory before the mutex is released, so no other holder of
 * the mutex sees the half-done change. Delivery threads hear of a change only after it is stored.
 */
#include "em_rest/events/kovaEventSubsystem/subscription_commands.h"

#include <cstdlib>
#include <cstring>

#include "em_rest/events/kovaEventSubsystem/destination_check.h"
#include "em_rest/events/kovaEventSubsystem/header_check.h"
#include "em_rest/events/kovaEventSubsystem/kova_assert.h"
#include "em_rest/events/kovaEventSubsystem/subscription_store.h"
#include "platform/role.h"

namespace {

// Destinations compare as stored: at most 255 characters.
bool same_destination(const char *a, const char *b) {
  return std::strncmp(a, b, KOVA_DESTINATION_SIZE - 1) == 0;
}

// The caller must hold subscription_mutex for as long as it uses the returned pointer: once an
// entry is deleted, its delivery thread frees it.
subscription_entry *find_by_id(int64_t id) {
  subscription_entry *s_entry;
  TAILQ_FOREACH(s_entry, &subscription_head, link) {
    if (s_entry->id == id) return s_entry;
  }
  return nullptr;
}

// Same locking rule as find_by_id. Create uses it to find a subscription that already has the
// wanted destination.
subscription_entry *get_subscription(const char *destination) {
  subscription_entry *s_entry;
  TAILQ_FOREACH(s_entry, &subscription_head, link) {
    if (same_destination(s_entry->destination, destination)) return s_entry;
  }
  return nullptr;
}

// The checks that keep a subscription deliverable and its secrets out of
// clear text. Header values are never logged: they may hold credentials;
// nor is the destination, which may hold user information.
bool settings_ok(const char *destination, const char *http_headers, int32_t retry_interval,
                 int32_t max_queued_events) {
  // The checks run on a copy cut exactly as the entry's copy will be, so what is judged is what
  // gets stored: of a 300-character destination, the first 255 characters.
  char url[KOVA_DESTINATION_SIZE];
  copy_bounded_text(url, destination, sizeof url);
  if (!kova_destination_ok(url)) {
    KOVA_LOG(3, "destination refused: only https:// destinations are served");
    return false;
  }
  if (retry_interval < 1) {
    KOVA_LOG(3, "retry_interval %d refused: at least 1 second is needed", retry_interval);
    return false;
  }
  if (max_queued_events < 1) {
    KOVA_LOG(3, "max_queued_events %d refused: at least 1 is needed", max_queued_events);
    return false;
  }
  char headers[KOVA_HTTP_HEADERS_SIZE];
  copy_bounded_text(headers, http_headers, sizeof headers);
  if (!kova_http_headers_ok(headers)) {
    KOVA_LOG(3, "http_headers refused: a member cannot be an HTTP header line");
    return false;
  }
  return true;
}
}  // namespace

// The order of the checks decides the answer when several apply: bad settings give 22 first, then
// a full list gives 33, then a known destination gives 12.
int on_create_kova_event_subscription(const subscription_create_request *req, int64_t *id) {
  if (req == nullptr || id == nullptr) return KOVA_RPC_FAILED;
  // read_subscription_item rejects a whole item if one record has a count outside this range, so
  // such a count must not reach the list.
  if (req->event_type_count < 0 || req->event_type_count > KOVA_MAX_EVENT_TYPES) {
    KOVA_LOG(3, "event_type_count %d refused: 0 to %d are allowed", req->event_type_count,
             KOVA_MAX_EVENT_TYPES);
    return KOVA_RPC_INVALID_REQUEST;
  }
  if (!settings_ok(req->destination, req->http_headers, req->retry_interval,
                   req->max_queued_events))
    return KOVA_RPC_INVALID_REQUEST;

  EM_LOCK_GUARD(list, &subscription_mutex);
  // This branch only warns and goes on: with five subscriptions the sixth is still created, with
  // six the request is refused.
  if (subscription_count == EM_MAX_KOVA_EVENT_SUBSCRIPTIONS - 1) {
    KOVA_LOG(6, "Maximum number of KOVA event subscriptions is approaching. Increase "
                "EM_MAX_KOVA_EVENT_SUBSCRIPTIONS");
  } else if (subscription_count >= EM_MAX_KOVA_EVENT_SUBSCRIPTIONS) {
    KOVA_LOG(3, "Maximum number of KOVA event subscriptions %d is reached",
             EM_MAX_KOVA_EVENT_SUBSCRIPTIONS);
    return KOVA_RPC_LIMIT_REACHED;
  }
  if (subscription_entry *existing = get_subscription(req->destination)) {
    *id = existing->id;
    KOVA_LOG(KOVA_TRACE, "existing subscription id=%lld", (long long)existing->id);
    return KOVA_RPC_DUPLICATE;
  }

  // Zeroed memory leaves `deleted` and `overrun` false without setting them here.
  auto *s_entry = static_cast<subscription_entry *>(std::calloc(1, sizeof(subscription_entry)));
  if (s_entry == nullptr) EM_FAIL_VALUE("NULL != s_entry", 0);
  s_entry->id = next_subscription_id;
  *id = s_entry->id;
  getGmTimeasStr(KOVA_CREATED_SIZE, s_entry->created);
  copy_bounded_text(s_entry->destination, req->destination, sizeof s_entry->destination);
  s_entry->event_type_count = req->event_type_count;
  // Copies all seven slots, whatever event_type_count says; the slots past the count carry no
  // meaning.
  std::memcpy(s_entry->event_types, req->event_types, sizeof s_entry->event_types);
  copy_bounded_text(s_entry->http_headers, req->http_headers, sizeof s_entry->http_headers);
  s_entry->retry_attempts = req->retry_attempts;
  s_entry->retry_interval = req->retry_interval;
  s_entry->max_queued_events = req->max_queued_events;
  s_entry->max_event_age = req->max_event_age;
  s_entry->nbr_kova_event_in_queue = -1;  // not alive yet
  s_entry->updated = false;
  TAILQ_INIT(&s_entry->event_queue);
  // The entry, the next identifier and the count must all change before the store, since the item
  // holds all three.
  TAILQ_INSERT_TAIL(&subscription_head, s_entry, link);
  next_subscription_id++;
  subscription_count++;

  if (write_subscription_to_file() != 0) {
    // The item holds what it held before: so must the list.
    TAILQ_REMOVE(&subscription_head, s_entry, link);
    // Both counters step back, so the identifier is used again: if next_subscription_id was 5, the
    // entry took 5, the counter went to 6 and returns to 5. A plain free is enough, as the entry
    // has not been brought to life yet.
    subscription_count--;
    next_subscription_id--;
    std::free(s_entry);
    return KOVA_RPC_FAILED;
  }
  // Comes last, so that no set-up has to be undone when the store fails.
  bring_subscription_to_life(s_entry);
  return KOVA_RPC_OK;
}

int on_get_kova_event_subscription(int64_t id, subscription_record *out) {
  if (out == nullptr) {
    KOVA_LOG(3, "NULL pointer");
    return KOVA_RPC_FAILED;
  }
  // The record is filled while the mutex is held, so the caller gets a consistent copy and no
  // pointer into the list.
  EM_LOCK_GUARD(list, &subscription_mutex);
  subscription_entry *s_entry = find_by_id(id);
  if (s_entry == nullptr) return KOVA_RPC_NOT_FOUND;
  record_from_entry(s_entry, out);
  return KOVA_RPC_OK;
}

// The outputs are cleared before the empty-list exit, so an empty list answers 0 with nullptr and
// 0. The caller releases the array with free.
int on_get_kova_event_subscriptions(subscription_record **array, int *count) {
  if (count == nullptr || array == nullptr) {
    KOVA_LOG(3, "NULL pointer");
    return KOVA_RPC_FAILED;
  }
  EM_LOCK_GUARD(list, &subscription_mutex);
  *array = nullptr;
  *count = 0;
  if (subscription_count < 1) return KOVA_RPC_OK;
  auto *records =
      static_cast<subscription_record *>(std::calloc(subscription_count, sizeof(subscription_record)));
  if (records == nullptr) EM_FAIL_VALUE("NULL != array", 0);
  int n = 0;
  subscription_entry *s_entry;
  TAILQ_FOREACH(s_entry, &subscription_head, link) {
    // Keeps the loop inside the array, which has room for subscription_count records.
    if (n == subscription_count) break;
    record_from_entry(s_entry, &records[n]);
    {
      // The overrun flag belongs to the queue's mutex, taken here inside subscription_mutex as the
      // lock order demands. The inner block releases it before the next entry's is taken.
      EM_LOCK_GUARD(queue, &(s_entry->event_queue_mutex));
      records[n].overrun = s_entry->overrun ? 1 : 0;
    }
    ++n;
  }
  *array = records;
  *count = n;
  return KOVA_RPC_OK;
}

int on_delete_kova_event_subscription(int64_t id) {
  EM_LOCK_GUARD(list, &subscription_mutex);
  subscription_entry *s_entry = find_by_id(id);
  if (s_entry == nullptr) return KOVA_RPC_NOT_FOUND;
  // Stored first: only a subscription gone from the item leaves the list.
  subscription_entry *next = TAILQ_NEXT(s_entry, link);
  // The neighbour is noted before the removal, so a failed store can restore the order. In the
  // list 1, 2, 3, entry 2 goes back before 3; entry 3 has no neighbour and goes back to the tail.
  TAILQ_REMOVE(&subscription_head, s_entry, link);
  subscription_count--;
  if (write_subscription_to_file() != 0) {
    // The item still holds it: it stays, with its queue and its thread.
    if (next != nullptr)
      TAILQ_INSERT_BEFORE(next, s_entry, link);
    else
      TAILQ_INSERT_TAIL(&subscription_head, s_entry, link);
    subscription_count++;
    return KOVA_RPC_FAILED;
  }
  // True announces a deletion; the update command passes false. s_entry must not be touched after
  // this call, since its thread may free it.
  signal_delivery_thread(s_entry, true);
  // From here on the entry belongs to its delivery thread.
  return KOVA_RPC_OK;
}

// The event types, the creation time and the identifier are not part of the request and stay as
// they are.
int on_update_kova_event_subscription(const subscription_update_request *req) {
  if (req == nullptr) return KOVA_RPC_FAILED;
  if (!settings_ok(req->destination, req->http_headers, req->retry_interval,
                   req->max_queued_events))
    return KOVA_RPC_INVALID_REQUEST;
  EM_LOCK_GUARD(list, &subscription_mutex);
  subscription_entry *s_entry;
  TAILQ_FOREACH(s_entry, &subscription_head, link) {
    // The entry's own identifier is skipped, so an update may keep its destination. This search
    // runs before the lookup, so an unknown identifier with a destination in use answers 12, not
    // 8.
    if (s_entry->id != req->id && same_destination(s_entry->destination, req->destination)) {
      return KOVA_RPC_DUPLICATE;
    }
  }
  s_entry = find_by_id(req->id);
  if (s_entry == nullptr) return KOVA_RPC_NOT_FOUND;
  // The changeable fields, to put back if the store fails.
  struct {
    char destination[KOVA_DESTINATION_SIZE];
    char http_headers[KOVA_HTTP_HEADERS_SIZE];
    int32_t retry_attempts, retry_interval, max_queued_events, max_event_age;
  } before;
  // Whole arrays are saved, not just the text up to its terminator, so the restore below is exact.
  std::memcpy(before.destination, s_entry->destination, sizeof before.destination);
  std::memcpy(before.http_headers, s_entry->http_headers, sizeof before.http_headers);
  before.retry_attempts = s_entry->retry_attempts;
  before.retry_interval = s_entry->retry_interval;
  before.max_queued_events = s_entry->max_queued_events;
  before.max_event_age = s_entry->max_event_age;
  copy_bounded_text(s_entry->destination, req->destination, sizeof s_entry->destination);
  copy_bounded_text(s_entry->http_headers, req->http_headers, sizeof s_entry->http_headers);
  s_entry->retry_attempts = req->retry_attempts;
  s_entry->retry_interval = req->retry_interval;
  s_entry->max_queued_events = req->max_queued_events;
  s_entry->max_event_age = req->max_event_age;
  int rc = write_subscription_to_file();
  if (rc == 0) {
    // Set before the signal, so that a woken thread finds the flag already raised.
    s_entry->updated = true;
    // A thread that waits (idle, or for a destination it cannot serve)
    // takes the new values at once.
    signal_delivery_thread(s_entry, false);
  } else {
    // The item holds the old values: so must the list.
    std::memcpy(s_entry->destination, before.destination, sizeof before.destination);
    std::memcpy(s_entry->http_headers, before.http_headers, sizeof before.http_headers);
    s_entry->retry_attempts = before.retry_attempts;
    s_entry->retry_interval = before.retry_interval;
    s_entry->max_queued_events = before.max_queued_events;
    s_entry->max_event_age = before.max_event_age;
  }
  return rc;
}
