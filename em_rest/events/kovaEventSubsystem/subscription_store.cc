/*
 * Holds the subscription list in memory and mirrors it in one storage item. At start-up the item's
 * records become heap entries, and each entry joins the list and gets a detached delivery thread;
 * the write path turns the list back into records behind a header. An entry leaves by being
 * unlinked first and then marked deleted, after which its own thread releases it. The list, its
 * count and the next identifier change together under subscription_mutex, while each entry's queue
 * state and deleted flag have the entry's own mutex.
 */
#include "em_rest/events/kovaEventSubsystem/subscription_store.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "em_rest/events/kovaEventSubsystem/delivery_thread.h"
#include "em_rest/events/kovaEventSubsystem/event_id_prefix.h"
#include "em_rest/events/kovaEventSubsystem/kova_assert.h"
#include "em_rest/events/kovaEventSubsystem/subscription_item.h"
#include "em_rest/events/kovaEventSubsystem/subscription_record.h"
#include "platform/storage.h"
#include "platform/threads.h"

subscription_list_head subscription_head = TAILQ_HEAD_INITIALIZER(subscription_head);
int subscription_count = 0;
int64_t next_subscription_id = 1;
pthread_mutex_t subscription_mutex = PTHREAD_MUTEX_INITIALIZER;
int64_t event_id_prefix = 0;
// Longer than the 15 characters Linux keeps for a thread name, so it shows up as
// "KOVA_event_deli".
const char delivery_thread_name[] = "KOVA_event_delivery_thread";

namespace {

// The entry's fields from a stored record; texts bounded and terminated.
void entry_from_record(subscription_entry *s_entry, const subscription_record &rec) {
  s_entry->id = rec.id;
  std::memcpy(s_entry->created, rec.created, sizeof s_entry->created);
  // The copy above takes the field's full width and may bring no terminator, so the last byte is
  // forced to zero.
  s_entry->created[sizeof s_entry->created - 1] = 0;
  copy_bounded_text(s_entry->destination, rec.destination, sizeof s_entry->destination);
  s_entry->event_type_count = rec.event_type_count;
  std::memcpy(s_entry->event_types, rec.event_types, sizeof s_entry->event_types);
  copy_bounded_text(s_entry->http_headers, rec.http_headers, sizeof s_entry->http_headers);
  s_entry->retry_attempts = rec.retry_attempts;
  s_entry->retry_interval = rec.retry_interval;
  s_entry->max_queued_events = rec.max_queued_events;
  s_entry->max_event_age = rec.max_event_age;
}

}  // namespace

// Leaves rec->overrun as it was, so a caller that needs a defined value there must pass a zeroed
// record, as write_subscription_to_file does with its calloc array.
void record_from_entry(const subscription_entry *s_entry, subscription_record *rec) {
  rec->id = s_entry->id;
  copy_bounded_text(rec->created, s_entry->created, sizeof rec->created);
  copy_bounded_text(rec->destination, s_entry->destination, sizeof rec->destination);
  rec->event_type_count = s_entry->event_type_count;
  std::memcpy(rec->event_types, s_entry->event_types, sizeof rec->event_types);
  copy_bounded_text(rec->http_headers, s_entry->http_headers, sizeof rec->http_headers);
  rec->retry_attempts = s_entry->retry_attempts;
  rec->retry_interval = s_entry->retry_interval;
  rec->max_queued_events = s_entry->max_queued_events;
  rec->max_event_age = s_entry->max_event_age;
}

void create_delivery_thread(subscription_entry *s_entry) {
  int rc = Create_Thread_Detached(kova_event_delivery_thread, s_entry, delivery_thread_name);
  if (rc != 0) EM_FAIL_VALUE("Create_Thread_Detached(kova_event_delivery_thread)", rc);
}

// Expects event_queue to have been through TAILQ_INIT already; only the count is set here. The
// thread is created last because it may use the mutex, the condition variable and the flags at
// once.
void bring_subscription_to_life(subscription_entry *s_entry) {
  int rc = pthread_mutex_init(&(s_entry->event_queue_mutex), NULL);
  if (rc != 0) EM_FAIL_VALUE("pthread_mutex_init(&(s_entry->event_queue_mutex), NULL)", rc);
  // Moving from -1 to 0 makes the entry a living one: clear_subscription_list signals entries with
  // a count of 0 or more and skips negative ones.
  s_entry->nbr_kova_event_in_queue = 0;
  s_entry->overrun = false;
  s_entry->deleted = false;
  rc = _zel_cond_init(&s_entry->event_queue_cond);
  if (rc != 0) EM_FAIL_VALUE("_zel_cond_init(&(s_entry->event_queue_cond))", rc);
  create_delivery_thread(s_entry);
}

void clear_subscription_list(void) {
  next_subscription_id = 1;
  subscription_count = 0;
  // Takes the head anew on each pass instead of walking the links, because a signalled entry may
  // already have been freed by its thread.
  while (subscription_entry *s_entry = TAILQ_FIRST(&subscription_head)) {
    TAILQ_REMOVE(&subscription_head, s_entry, link);
    // An entry still being set up (count -1) has no thread yet; its
    // creator releases it. Every other entry's thread is told to end.
    if (s_entry->nbr_kova_event_in_queue < 0) continue;
    signal_delivery_thread(s_entry, true);
  }
}

void signal_delivery_thread(subscription_entry *s_entry, bool end) {
  // Flag and signal share one critical section: a thread that checks deleted under this mutex
  // before waiting cannot miss the wake-up, nor free the entry before the signal is sent.
  EM_LOCK_GUARD(queue, &(s_entry->event_queue_mutex));
  if (end) s_entry->deleted = true;
  int rc = pthread_cond_signal(&s_entry->event_queue_cond);
  // pthread functions return the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) KOVA_LOG(3, "pthread_cond_signal fails! errno=%d(%s)", rc, std::strerror(rc));
}

void read_subscription_file(void) {
  if (!storage_exists(STORAGE_AREA_ITEMS, KOVA_SUBSCRIPTION_ITEM)) {
    KOVA_LOG(6, "KOVA event subscription file %s doesn't exist", KOVA_SUBSCRIPTION_ITEM);
    // Neither the list nor next_subscription_id is touched, so at start-up they keep their initial
    // values, empty and 1.
    return;
  }
  storage_handle *h = nullptr;
  if (storage_open(STORAGE_AREA_ITEMS, KOVA_SUBSCRIPTION_ITEM, STORAGE_MODE_READ, &h) != 0) {
    KOVA_LOG(3, "storage_open fails!");
    return;
  }
  int64_t next_id = 1;
  std::vector<subscription_record> records;
  // All records are read and checked before the first entry is built, so damage in the second
  // record cannot leave a thread running for the first.
  bool complete = read_subscription_item(storage_stream(h), &next_id, &records);
  if (storage_close(h) != 0) KOVA_LOG(3, "storage_close fails!");
  if (!complete) {
    // A damaged item yields no subscriptions at all.
    KOVA_LOG(3, "fread fails.");
    clear_subscription_list();
    return;
  }
  // Taken from the header and not worked out from the records, so identifiers of deleted
  // subscriptions are not handed out again: an item with no records and next id 42 continues at
  // 42.
  next_subscription_id = next_id;
  for (const subscription_record &rec : records) {
    auto *s_entry = static_cast<subscription_entry *>(std::calloc(1, sizeof(subscription_entry)));
    if (s_entry == nullptr) EM_FAIL_VALUE("NULL != s_entry", 0);
    entry_from_record(s_entry, rec);
    TAILQ_INIT(&s_entry->event_queue);
    s_entry->nbr_kova_event_in_queue = -1;
    s_entry->updated = false;
    // Appending keeps the stored order, which is also the order in which the list is written back.
    TAILQ_INSERT_TAIL(&subscription_head, s_entry, link);
    subscription_count++;
    bring_subscription_to_life(s_entry);
  }
}

int write_subscription_to_file(void) {
  storage_handle *h = nullptr;
  if (storage_open(STORAGE_AREA_ITEMS, KOVA_SUBSCRIPTION_ITEM, STORAGE_MODE_WRITE, &h) != 0) {
    KOVA_LOG(3, "storage_open fails!");
    return -1;
  }
  FILE *out = storage_stream(h);
  uint8_t header[SUBSCRIPTION_FILE_HEADER_SIZE];
  // The header promises subscription_count records, so the count must equal the number of linked
  // entries whenever this runs.
  encode_subscription_file_header(subscription_count, next_subscription_id, header);
  bool write_failed = std::fwrite(header, 1, sizeof header, out) != sizeof header;
  // With no subscriptions the header alone is written, which still preserves the next identifier.
  // It also avoids calloc with zero elements, which may return null and would trip the check
  // below.
  if (!write_failed && subscription_count > 0) {
    std::unique_ptr<subscription_record[], decltype(&std::free)> array(
        static_cast<subscription_record *>(std::calloc(subscription_count, sizeof(subscription_record))),
        &std::free);
    if (!array) EM_FAIL_VALUE("NULL != array", 0);
    int n = 0;
    subscription_entry *s_entry;
    TAILQ_FOREACH(s_entry, &subscription_head, link) {
      if (n == subscription_count) break;
      record_from_entry(s_entry, &array[n++]);
    }
    for (int i = 0; i < n && !write_failed; ++i) {
      uint8_t bytes[SUBSCRIPTION_RECORD_SIZE];
      encode_subscription_record(array[i], bytes);
      write_failed = std::fwrite(bytes, 1, sizeof bytes, out) != sizeof bytes;
    }
  }
  if (write_failed) {
    // Never commit a partly written item: the old content stays.
    storage_abort(h);
    KOVA_LOG(3, "fwrite fails.");
    return -1;
  }
  // The stream is buffered, so a full disk may show only here although every fwrite succeeded; the
  // store counts as done only after this check.
  if (storage_close(h) != 0) {
    // The item is replaced whole or not at all: it still holds the old
    // content.
    KOVA_LOG(3, "storage_close fails.");
    return -1;
  }
  return 0;
}

void kova_event_subsystem_init(void) {
  TAILQ_INIT(&subscription_head);
  // libcurl first: the delivery threads started by the load create their
  // sessions at once.
  CURLcode curl_rc = curl_global_init(CURL_GLOBAL_ALL);
  // A libcurl failure is logged but does not stop start-up; the subscriptions are loaded all the
  // same.
  if (curl_rc != CURLE_OK) {
    KOVA_LOG(3, "curl_global_init() fails. curl_rc=%d curl_error=%s", curl_rc,
             curl_easy_strerror(curl_rc));
  }
  {
    // Delivery threads start while the load is still adding entries, so the list needs its lock
    // even this early.
    EM_LOCK_GUARD(list, &subscription_mutex);
    read_subscription_file();
  }
  init_next_nv_kova_event_id();
  write_next_nv_kova_event_id_to_file();
}
