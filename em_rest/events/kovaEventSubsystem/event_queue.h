// Per-subscription event queues.
#pragma once

#include <cstdint>

#include "em_rest/events/kovaEventSubsystem/event_text.h"
#include "em_rest/events/kovaEventSubsystem/subscription.h"

struct json_object;

// Gives a reference to the event's text to every subscription that lists
// `event_type`, in list order. Intake thread; takes subscription_mutex,
// then each entry's event_queue_mutex.
void queue_kova_event(int event_type, const kova_event_text &event);

// Gives a reference to the one subscription whose id is `subscription_id`,
// if `check_type` is false or that subscription lists `event_type`. Same
// locking as queue_kova_event.
void queue_special_kova_event(int event_type, const kova_event_text &event, int64_t subscription_id,
                              bool check_type);

// Appends `event` (a reference, taken over) to the entry's queue; a full queue drops its
// oldest element first and puts the entry into overrun. A limit below 1
// counts as 1. Returns 0. Takes event_queue_mutex; the caller holds
// subscription_mutex (the entry stays linked meanwhile).
int add_event(subscription_entry *s_entry, kova_event_text event);

// The append itself; called with event_queue_mutex held.
void _add_event(subscription_entry *s_entry, kova_event_text event);

// Unlinks `q_entry` and releases it with its reference to the text; called with
// event_queue_mutex held.
void remove_event(subscription_entry *s_entry, queue_entry *q_entry);

// Releases every queued element, sets the count to -1 and destroys the
// entry's queue mutex and condition variable. Called by the delivery
// thread when it ends, without event_queue_mutex held.
void delete_kova_event_queue(subscription_entry *s_entry);

// A new overrun event for the subscription (caller owns it), or nullptr.
// Called with the entry's event_queue_mutex held (takes event_id_mutex).
json_object *generate_overrun_event(subscription_entry *s_entry);
