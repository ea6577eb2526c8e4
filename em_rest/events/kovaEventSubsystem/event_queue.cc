/*
 * Hands each event to the queues of the subscriptions that want it and bounds every queue by
 * dropping its oldest element. Queueing walks the list under subscription_mutex, then takes the
 * entry's event_queue_mutex in add_event, and _add_event links the element and signals the entry's
 * condition variable. The element count is kept by hand beside the list, so both must change under
 * the same lock. A count of -1 marks a queue that has been torn down.
 */
#include "em_rest/events/kovaEventSubsystem/event_queue.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "em_rest/events/kovaEventSubsystem/event_id.h"
#include "em_rest/events/kovaEventSubsystem/kova_assert.h"
#include "em_rest/events/kovaEventSubsystem/overrun_status.h"
#include "platform/kovaobjs/kovaobjs.h"

namespace {

// The queue size is reported at every twentieth element only.
constexpr int kQueueSizeReportStep = 20;

// The count is capped at the array's capacity, so a larger one cannot lead the loop past
// event_types. A count of 0 or less matches nothing.
bool lists_type(const subscription_entry *s_entry, int event_type) {
  int count = s_entry->event_type_count;
  if (count > KOVA_MAX_EVENT_TYPES) count = KOVA_MAX_EVENT_TYPES;
  for (int i = 0; i < count; ++i) {
    if (s_entry->event_types[i] == event_type) return true;
  }
  return false;
}

// A failed signal is only logged; the element is already linked and stays queued.
void signal_queue(subscription_entry *s_entry) {
  int rc = pthread_cond_signal(&s_entry->event_queue_cond);
  if (rc != 0) {
    KOVA_LOG(3, "pthread_cond_signal fails! errno=%d(%s)", rc, std::strerror(rc));
  }
}

}  // namespace

void queue_kova_event(int event_type, const kova_event_text &event) {
  EM_LOCK_GUARD(list, &subscription_mutex);
  subscription_entry *s_entry;
  TAILQ_FOREACH(s_entry, &subscription_head, link) {
    if (lists_type(s_entry, event_type)) add_event(s_entry, event);
  }
}

void queue_special_kova_event(int event_type, const kova_event_text &event, int64_t subscription_id,
                              bool check_type) {
  EM_LOCK_GUARD(list, &subscription_mutex);
  subscription_entry *s_entry;
  TAILQ_FOREACH(s_entry, &subscription_head, link) {
    // The first entry with this id ends the search, even when the type check then turns the event
    // away.
    if (s_entry->id != subscription_id) continue;
    if (!check_type || lists_type(s_entry, event_type)) add_event(s_entry, event);
    break;
  }
}

int add_event(subscription_entry *s_entry, kova_event_text event) {
  EM_CHECK_NOT_NULL(s_entry);
  EM_CHECK_NOT_NULL(event);
  EM_LOCK_GUARD(queue, &(s_entry->event_queue_mutex));
  if (s_entry->nbr_kova_event_in_queue < 0) {
    EM_FAIL_VALUE("s_entry->nbr_kova_event_in_queue >= 0", 0);
  }
  // A limit below 1 (only possible from a stored item: the commands refuse
  // it) would ask to drop from an empty queue; it counts as 1.
  int limit = s_entry->max_queued_events < 1 ? 1 : s_entry->max_queued_events;
  if (s_entry->nbr_kova_event_in_queue >= limit) {
    // The limit is at least 1 here, so a count that reaches it means the list has a first element.
    queue_entry *q_entry = TAILQ_FIRST(&s_entry->event_queue);
    EM_CHECK_NOT_NULL(q_entry);
    // Copied out because remove_event frees the element before the log line needs its key.
    int64_t key = q_entry->key;
    remove_event(s_entry, q_entry);
    KOVA_LOG(KOVA_TRACE, "%lld event with key %lld is removed due to queue full",
             (long long)s_entry->id, (long long)key);
    // Only the step into overrun updates the fault status. With a limit of 3, a fourth event drops
    // the first and sets the flag; a fifth drops the second and leaves the flag and status alone.
    if (!s_entry->overrun) {
      s_entry->overrun = true;
      evaluate_overrun_fault_status(true);
    }
  }
  _add_event(s_entry, std::move(event));
  return 0;
}

void _add_event(subscription_entry *s_entry, kova_event_text event) {
  auto *q_entry = new (std::nothrow) queue_entry{};
  if (q_entry == nullptr) EM_FAIL_VALUE("NULL != q_entry", 0);
  q_entry->text = std::move(event);
  // Monotonic time keeps an element's age independent of changes to the wall clock.
  clock_gettime(CLOCK_MONOTONIC, &q_entry->enqueued);
  // This takes key_mutex while event_queue_mutex is held, so code holding key_mutex must not wait
  // for a queue.
  q_entry->key = on_get_key();
  TAILQ_INSERT_TAIL(&s_entry->event_queue, q_entry, link);
  s_entry->nbr_kova_event_in_queue++;
  if (s_entry->nbr_kova_event_in_queue % kQueueSizeReportStep == 0) {
    KOVA_LOG(KOVA_TRACE, "subscription %lld queueSize=%d", (long long)s_entry->id,
             s_entry->nbr_kova_event_in_queue);
  }
  signal_queue(s_entry);
}

void remove_event(subscription_entry *s_entry, queue_entry *q_entry) {
  TAILQ_REMOVE(&s_entry->event_queue, q_entry, link);
  delete q_entry;
  s_entry->nbr_kova_event_in_queue--;
  // Zero is also a multiple of 20, so it is excluded to keep an emptied queue from logging a size.
  int n = s_entry->nbr_kova_event_in_queue;
  if (n > 0 && n % kQueueSizeReportStep == 0) {
    KOVA_LOG(KOVA_TRACE, "subscription %lld queueSize=%d", (long long)s_entry->id, n);
  }
}

void delete_kova_event_queue(subscription_entry *s_entry) {
  {
    EM_LOCK_GUARD(queue, &(s_entry->event_queue_mutex));
    // Elements are unlinked here directly, without remove_event, so teardown logs no sizes and the
    // count is set once at the end.
    while (queue_entry *q_entry = TAILQ_FIRST(&s_entry->event_queue)) {
      TAILQ_REMOVE(&s_entry->event_queue, q_entry, link);
      delete q_entry;
    }
    s_entry->nbr_kova_event_in_queue = -1;
  }  // released before the mutex is destroyed
  EM_CHECK_ZERO(pthread_mutex_destroy(&(s_entry->event_queue_mutex)));
  int rc = pthread_cond_destroy(&s_entry->event_queue_cond);
  if (rc != 0) KOVA_LOG(3, "pthread_cond_destroy fails! errno=%d(%s)", rc, std::strerror(rc));
}

// The identifier is taken first, so its overrun number is used up even when no event object
// results.
json_object *generate_overrun_event(subscription_entry *s_entry) {
  char event_id[KOVA_EVENT_ID_SIZE] = {};
  get_kova_event_id(event_id, true);
  json_object *event = create_overrun_event(s_entry->id, event_id);
  KOVA_LOG(KOVA_TRACE, "OverRun event with eventID (%s) was generated for the subscription %lld",
           event_id, (long long)s_entry->id);
  return event;
}
