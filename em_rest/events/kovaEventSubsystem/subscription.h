// The subscription entry, the queue element and the globals of the
// subscription list. Shared by the store, the command server, the queues,
// the intake and the delivery threads.
//
// Lock order, daemon-wide: subscription_mutex, then one entry's
// event_queue_mutex, then one of overrun_count_mutex, key_mutex and
// event_id_mutex. Nothing takes them in the other order.
#pragma once

#include <pthread.h>
#include <sys/queue.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "em_rest/events/kovaEventSubsystem/event_text.h"

// At most this many subscriptions exist at once.
inline constexpr int EM_MAX_KOVA_EVENT_SUBSCRIPTIONS = 6;
// Sizes of the entry's fixed texts and of its event-type list.
inline constexpr size_t KOVA_CREATED_SIZE = 80;
inline constexpr size_t KOVA_DESTINATION_SIZE = 256;    // at most 255 characters
inline constexpr size_t KOVA_HTTP_HEADERS_SIZE = 1024;  // at most 1023 characters
inline constexpr int KOVA_MAX_EVENT_TYPES = 7;

// One queued event of one subscription. Owned by its queue (new/delete);
// the event's text is shared with every other queue that holds the event
// and is never changed; the element's reference goes with the element.
struct queue_entry {
  kova_event_text text;
  struct timespec enqueued;  // CLOCK_MONOTONIC at queueing
  int64_t key;               // from on_get_key(); unique across all queues of the run
  TAILQ_ENTRY(queue_entry) link;
};
TAILQ_HEAD(kova_event_queue_head, queue_entry);

// One subscription (variable name s_entry). Allocated zeroed (calloc) by the load or
// the create command, linked into subscription_head under
// subscription_mutex, unlinked by the delete command and released by its
// own delivery thread (free) once that thread has seen `deleted`.
struct subscription_entry {
  // --- guarded by subscription_mutex ---
  int64_t id;
  char created[KOVA_CREATED_SIZE];
  char destination[KOVA_DESTINATION_SIZE];
  int32_t event_type_count;  // 0..KOVA_MAX_EVENT_TYPES
  int32_t event_types[KOVA_MAX_EVENT_TYPES];
  char http_headers[KOVA_HTTP_HEADERS_SIZE];  // JSON object text; may hold secrets: never log it
  int32_t retry_attempts;
  int32_t retry_interval;     // seconds
  int32_t max_queued_events;  // queue length limit; a value below 1 counts as 1
  int32_t max_event_age;      // minutes
  // --- guarded by event_queue_mutex ---
  kova_event_queue_head event_queue;  // oldest first
  int32_t nbr_kova_event_in_queue;    // -1 before set-up and after delete_kova_event_queue
  pthread_mutex_t event_queue_mutex;
  pthread_cond_t event_queue_cond;  // signalled on queueing and on delete; monotonic clock
  bool deleted;
  bool overrun;
  // --- guarded by subscription_mutex ---
  bool updated;  // changed by the update command; the delivery thread takes a new snapshot
  TAILQ_ENTRY(subscription_entry) link;  // place in subscription_head
};
TAILQ_HEAD(subscription_list_head, subscription_entry);

// The list of subscriptions, in order of creation (stored order after a
// load), and its counters; all guarded by subscription_mutex.
extern subscription_list_head subscription_head;
extern int subscription_count;
extern int64_t next_subscription_id;  // 1 when nothing is stored
extern pthread_mutex_t subscription_mutex;

// This run's prefix of event identifiers; fixed by kova_event_subsystem_init
// before any event is created and only read afterwards.
extern int64_t event_id_prefix;

// The name of every delivery thread: "KOVA_event_delivery_thread".
extern const char delivery_thread_name[];
