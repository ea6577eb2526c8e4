// The delivery thread of one subscription: posts the queued events one at a
// time, oldest first, retries after a pause, gives events up after
// `retry_attempts` attempts or `max_event_age` minutes, and handles overrun.
//
// States (docs/delivery.md):
//
//   | state      | condition                         | the thread                          |
//   |------------|-----------------------------------|-------------------------------------|
//   | idle       | queue empty, no overrun           | waits on event_queue_cond           |
//   | delivering | events queued, attempts 0         | posts the oldest event at once      |
//   | retrying   | 0 < attempts < retry_attempts, or | pauses retry_interval (at least     |
//   |            | 1 after an unreachable subscriber | 1 s), posts the oldest event again  |
//   | overrun    | entry's overrun flag set          | posts the overrun event until it is |
//   |            |                                   | accepted, then discards the queue   |
//   | unserved   | destination not https://          | posts nothing; waits for a wake-up  |
//   | ended      | deleted seen at a pass            | releases session, queue and entry   |
//
// Locks: subscription_mutex only to take the snapshot and prepare the
// transfer; event_queue_mutex from the queue look-up to the end of the
// pass, except during the POST, and while waiting on event_queue_cond
// (idle, pausing, unserved), which releases it. Both only for a moment
// before an unserved wait, in the daemon's lock order; neither during a
// POST.
#include "em_rest/events/kovaEventSubsystem/delivery_thread.h"

#include <curl/curl.h>
#include <json-c/json.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "em_rest/events/kovaEventSubsystem/curl_session.h"
#include "em_rest/events/kovaEventSubsystem/delivery_timing.h"
#include "em_rest/events/kovaEventSubsystem/destination_check.h"
#include "em_rest/events/kovaEventSubsystem/event_queue.h"
#include "em_rest/events/kovaEventSubsystem/event_text.h"
#include "em_rest/events/kovaEventSubsystem/kova_assert.h"
#include "em_rest/events/kovaEventSubsystem/overrun_status.h"
#include "platform/kovaobjs/kovaobjs.h"

namespace {

// libcurl results on which the next attempt switches the verification mode:
// the CA file could not verify the peer, or the pinned key did not match.
// A CA file that cannot be read at all also switches, so that a subscriber
// configured with pinned keys only is still served.
constexpr int kCurlPeerFailedVerification = 60;  // CURLE_PEER_FAILED_VERIFICATION
constexpr int kCurlPinnedKeyMismatch = 90;       // CURLE_SSL_PINNEDPUBKEYNOTMATCH
constexpr int kCurlCaFileUnusable = 77;          // CURLE_SSL_CACERT_BADFILE
static_assert(kCurlPeerFailedVerification == CURLE_PEER_FAILED_VERIFICATION);
static_assert(kCurlPinnedKeyMismatch == CURLE_SSL_PINNEDPUBKEYNOTMATCH);
static_assert(kCurlCaFileUnusable == CURLE_SSL_CACERT_BADFILE);

// Private state of one delivery thread.
struct delivery_state {
  subscription_entry snapshot;        // the fields id..max_event_age only
  struct curl_session *curl_session;  // nullptr until create_curl_session succeeds
  int64_t last_key;                   // key of the event whose copy is posted
  json_object *overrun_event;         // kept until the subscriber accepts it
  std::string body;                   // the POST body of this pass; empty: none
  int attempts;                       // failed attempts for the current event
  bool use_pinned_keys;
  bool posting_overrun;  // the entry's overrun flag when the POST started
  bool unserved_logged;  // the destination was reported as not https://
};

// Copies the fields that delivery uses (guarded by subscription_mutex,
// which the caller holds). The queue and its lock are not copied.
void take_snapshot(subscription_entry *snapshot, const subscription_entry *s_entry) {
  std::memset(snapshot, 0, sizeof *snapshot);
  snapshot->id = s_entry->id;
  std::memcpy(snapshot->created, s_entry->created, sizeof snapshot->created);
  std::memcpy(snapshot->destination, s_entry->destination, sizeof snapshot->destination);
  snapshot->destination[sizeof snapshot->destination - 1] = '\0';
  snapshot->event_type_count = s_entry->event_type_count;
  std::memcpy(snapshot->event_types, s_entry->event_types, sizeof snapshot->event_types);
  std::memcpy(snapshot->http_headers, s_entry->http_headers, sizeof snapshot->http_headers);
  snapshot->http_headers[sizeof snapshot->http_headers - 1] = '\0';
  snapshot->retry_attempts = s_entry->retry_attempts;
  snapshot->retry_interval = s_entry->retry_interval;
  snapshot->max_queued_events = s_entry->max_queued_events;
  snapshot->max_event_age = s_entry->max_event_age;
}

// Step 1: prepare the next transfer and take over an update.
void prepare_pass(subscription_entry *s_entry, delivery_state *st) {
  EM_LOCK_GUARD(list, &subscription_mutex);
  if (st->curl_session) {
    prepare_post_kova_event(st->curl_session, st->snapshot.destination, st->snapshot.http_headers,
                            st->use_pinned_keys);
  }
  if (s_entry->updated) {
    take_snapshot(&st->snapshot, s_entry);
    s_entry->updated = false;
    st->snapshot.updated = false;
    if (st->curl_session) {
      rebuild_http_headers(st->curl_session, st->snapshot.http_headers);
      set_destination_url(st->curl_session, st->snapshot.destination);
    }
    KOVA_LOG(KOVA_TRACE, "Subscription %lld is updated", (long long)st->snapshot.id);
  }
}

// Step 3: a deleted subscription ends its thread. Returns true when the
// entry has been released.
bool end_if_deleted(subscription_entry *s_entry, delivery_state *st) {
  const long long id = (long long)st->snapshot.id;
  {
    // Released before the entry and its mutex go below.
    EM_LOCK_GUARD(queue, &(s_entry->event_queue_mutex));
    if (!s_entry->deleted) return false;
    KOVA_LOG(KOVA_TRACE, "Delete subscription %lld", id);
    if (s_entry->overrun) {
      KOVA_LOG(KOVA_TRACE, "Removing overrun subscription (%lld)", id);
      evaluate_overrun_fault_status(false);
      s_entry->overrun = false;
    }
  }
  cleanup_curl_session(&st->curl_session);
  json_object_free(st->overrun_event);
  st->overrun_event = nullptr;
  delete_kova_event_queue(s_entry);
  KOVA_LOG(6, "KOVA event delivery thread for subscription_id %lld exited", id);
  std::free(s_entry);
  return true;
}

// Whole delivery seconds that `q_entry` has waited in the queue.
int64_t seconds_queued(const queue_entry *q_entry) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ms = (int64_t(now.tv_sec) - q_entry->enqueued.tv_sec) * 1000 +
               (int64_t(now.tv_nsec) - q_entry->enqueued.tv_nsec) / 1000000;
  return ms / kova_delivery_second_ms();
}

// Puts the entry into overrun (if it is not already). event_queue_mutex held.
void enter_overrun(subscription_entry *s_entry) {
  if (!s_entry->overrun) {
    evaluate_overrun_fault_status(true);
    s_entry->overrun = true;
  }
}

// Step 5: the body of this pass into st->body; false when there is nothing
// to post. A queued event's body is made from its shared text, which
// nothing changes: no copy of the event is made. event_queue_mutex held.
bool choose_body(subscription_entry *s_entry, delivery_state *st) {
  queue_entry *head = TAILQ_FIRST(&s_entry->event_queue);
  if (head && seconds_queued(head) >= int64_t(st->snapshot.max_event_age) * 60) {
    KOVA_LOG(KOVA_TRACE, "Delete old KOVA event for subscription %lld from queue (%s)",
             (long long)st->snapshot.id, head->text->c_str());
    remove_event(s_entry, head);
    if (!s_entry->overrun) {
      evaluate_overrun_fault_status(true);
      KOVA_LOG(KOVA_TRACE, "Subscription overrun: subscription_id(%lld)",
               (long long)st->snapshot.id);
    }
    s_entry->overrun = true;
    st->attempts = 0;
  } else if (head && !s_entry->overrun) {
    st->last_key = head->key;
    st->body = kova_events_body(*head->text);
    return true;
  }
  if (!s_entry->overrun) return false;
  if (!st->overrun_event) {
    KOVA_LOG(KOVA_TRACE, "%lld generate overrun event", (long long)st->snapshot.id);
    st->overrun_event = generate_overrun_event(s_entry);
  }
  json_object *payload = build_events_payload(st->overrun_event);
  if (!payload) return false;
  json_object_get(st->overrun_event);  // the payload's release leaves it alive
  st->body = json_object_to_json_string_ext(
      payload, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  json_object_free(payload);
  return true;
}

// Removes the oldest queued event if it is still the one that was posted
// (a full queue may have dropped it meanwhile). Returns true when removed.
bool remove_posted_event(subscription_entry *s_entry, const delivery_state *st) {
  queue_entry *head = TAILQ_FIRST(&s_entry->event_queue);
  if (!head || head->key != st->last_key) return false;
  remove_event(s_entry, head);
  return true;
}

void release_body(delivery_state *st) {
  st->body.clear();
}

// Step 7. event_queue_mutex held.
void on_delivered(subscription_entry *s_entry, delivery_state *st) {
  release_body(st);
  const long long id = (long long)st->snapshot.id;
  if (st->posting_overrun) {
    KOVA_LOG(KOVA_TRACE, "%lld overrun cleared", id);
    s_entry->overrun = false;
    json_object_free(st->overrun_event);
    st->overrun_event = nullptr;
    evaluate_overrun_fault_status(false);
    while (queue_entry *q_entry = TAILQ_FIRST(&s_entry->event_queue)) {
      KOVA_LOG(KOVA_TRACE, "discard event for subscription %lld from queue (%s)", id,
               q_entry->text->c_str());
      remove_event(s_entry, q_entry);
    }
  } else {
    remove_posted_event(s_entry, st);
  }
  st->attempts = 0;
}

// Step 8. event_queue_mutex held.
void on_not_delivered(subscription_entry *s_entry, delivery_state *st, int result) {
  const long long id = (long long)st->snapshot.id;
  const int curl_rc = st->curl_session->last_result;
  if (curl_rc == kCurlPeerFailedVerification || curl_rc == kCurlPinnedKeyMismatch ||
      curl_rc == kCurlCaFileUnusable) {
    st->use_pinned_keys = !st->use_pinned_keys;
  } else if (result == KOVA_POST_UNREACHABLE) {
    KOVA_LOG(KOVA_TRACE, "%lld subscriber offline", id);
    release_body(st);
    st->attempts = 1;
    return;
  }
  KOVA_LOG(KOVA_TRACE, "%lld delivery failure, rc2=%d", id, result);
  st->attempts++;
  release_body(st);
  if (st->posting_overrun) {
    st->attempts = 1;
    return;
  }
  if (st->attempts < st->snapshot.retry_attempts) return;
  if (remove_posted_event(s_entry, st)) {
    KOVA_LOG(KOVA_TRACE, "%lld event with key %lld is removed due to  maximum retries exceeded", id,
             (long long)st->last_key);
    enter_overrun(s_entry);
  }
  st->attempts = 0;
}

// Steps 4 to 8 of one pass. Returns after the pass; event_queue_mutex is
// released again.
void deliver_once(subscription_entry *s_entry, delivery_state *st) {
  EM_LOCK_GUARD(queue, &(s_entry->event_queue_mutex));
  if (s_entry->nbr_kova_event_in_queue < 1 && !s_entry->overrun && !s_entry->deleted) {
    int rc = pthread_cond_wait(&s_entry->event_queue_cond, &s_entry->event_queue_mutex);
    if (rc != 0) KOVA_LOG(3, "pthread_cond_wait fails! errno=%d(%s)", rc, std::strerror(rc));
    // Start a fresh pass: it takes over any update made while the thread
    // was idle and notices a delete, before anything is posted.
    return;
  }
  if (!choose_body(s_entry, st)) {
    // Nothing to post; or, in overrun, no overrun event could be made: try
    // again after a pause.
    if (s_entry->overrun) st->attempts = 1;
    return;
  }
  st->posting_overrun = s_entry->overrun;
  queue.unlock();  // the POST runs without the lock

  CURLcode rc =
      curl_easy_setopt(st->curl_session->handle, CURLOPT_COPYPOSTFIELDS, st->body.c_str());
  if (rc != CURLE_OK)
    KOVA_LOG(3, "curl_easy_setopt(CURLOPT_COPYPOSTFIELDS) fails. curl_rc=%d curl_error=%s",
             static_cast<int>(rc), curl_easy_strerror(rc));
  int result = post_kova_event(st->curl_session, st->snapshot.destination);

  queue.lock();
  if (result == KOVA_POST_DELIVERED)
    on_delivered(s_entry, st);
  else
    on_not_delivered(s_entry, st, result);
}

// The pause before the next attempt: the snapshot's retry_interval, at
// least one delivery second (a stored value below 1 counts as 1), so that
// no failing subscriber is tried more often. A delete ends it at once.
void pause_unless_deleted(subscription_entry *s_entry, const delivery_state *st) {
  const timespec deadline = kova_delivery_deadline(std::max(st->snapshot.retry_interval, 1));
  EM_LOCK_GUARD(queue, &(s_entry->event_queue_mutex));
  while (!s_entry->deleted) {
    int rc =
        pthread_cond_timedwait(&s_entry->event_queue_cond, &s_entry->event_queue_mutex, &deadline);
    if (rc == ETIMEDOUT) break;
    if (rc != 0) {
      KOVA_LOG(3, "pthread_cond_timedwait fails! errno=%d(%s)", rc, std::strerror(rc));
      break;
    }
  }
}

// A destination that is not https:// (only a stored item written by other
// means can hold one) is never posted to: it is reported once, and the
// thread waits for a wake-up (an update, the delete, a queued event) and
// looks again. Queued events stay and age meanwhile.
void wait_while_unserved(subscription_entry *s_entry, delivery_state *st) {
  if (!st->unserved_logged) {
    KOVA_LOG(3, "Subscription %lld is not served: its destination is not an https:// URL",
             (long long)st->snapshot.id);
    st->unserved_logged = true;
  }
  // An update made since the snapshot must not be missed: it is looked at
  // under subscription_mutex, and event_queue_mutex is taken before that is
  // released (the daemon's lock order), so the update's signal can only
  // come once the thread waits.
  EM_LOCK_GUARD(list, &subscription_mutex);
  const bool updated = s_entry->updated;
  EM_LOCK_GUARD(queue, &(s_entry->event_queue_mutex));
  list.unlock();
  if (!updated && !s_entry->deleted) {
    int rc = pthread_cond_wait(&s_entry->event_queue_cond, &s_entry->event_queue_mutex);
    if (rc != 0) KOVA_LOG(3, "pthread_cond_wait fails! errno=%d(%s)", rc, std::strerror(rc));
  }
}

}  // namespace

void *kova_event_delivery_thread(void *arg) {
  auto *s_entry = static_cast<subscription_entry *>(arg);
  auto st = std::make_unique<delivery_state>();
  {
    EM_LOCK_GUARD(list, &subscription_mutex);
    take_snapshot(&st->snapshot, s_entry);
  }
  KOVA_LOG(6, "Starting KOVA event delivery thread for subscription_id %lld",
           (long long)st->snapshot.id);
  st->curl_session = create_curl_session();

  for (;;) {
    // The pause comes first, so that an update made during it applies to
    // the very next POST.
    if (st->attempts != 0) pause_unless_deleted(s_entry, st.get());
    if (!st->curl_session) st->curl_session = create_curl_session();
    prepare_pass(s_entry, st.get());
    if (end_if_deleted(s_entry, st.get())) return nullptr;
    if (!kova_destination_ok(st->snapshot.destination)) {
      wait_while_unserved(s_entry, st.get());
      continue;
    }
    if (!st->curl_session) {
      // No session: nothing can be posted; try again after a pause.
      st->attempts = 1;
      continue;
    }
    deliver_once(s_entry, st.get());
  }
}
