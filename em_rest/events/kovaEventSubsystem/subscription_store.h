// The subscription list's storage: load and store, and the start-up
// of the subscription subsystem.
#pragma once

#include "em_rest/events/kovaEventSubsystem/subscription.h"
#include "em_rest/events/kovaEventSubsystem/subscription_record.h"

// Storage items (area 2).
inline constexpr const char *KOVA_SUBSCRIPTION_ITEM = "kova_event_subscription";

// Start-up, once, on the main thread before the command server and the
// intake run: loads the stored subscriptions and starts their delivery
// threads, fixes this run's event-identifier prefix, initialises libcurl
// (before the load, so every delivery thread finds it ready).
void kova_event_subsystem_init(void);

// Builds the list from storage and starts one delivery thread per stored
// subscription. A missing, short or damaged item (count outside 0..6, or a
// record whose event_type_count is outside 0..7) leaves the list empty with
// next_subscription_id 1. Called at start-up, with subscription_mutex held.
void read_subscription_file(void);

// Stores the whole list. Returns 0, or -1 when the store failed: the item is
// replaced whole or not at all, so it then holds what it held before, and
// the list is left alone; the caller undoes its change, so that the list
// and the item agree after every command. Called with subscription_mutex
// held.
int write_subscription_to_file(void);

// Sets next_subscription_id to 1 and subscription_count to 0 and unlinks
// every entry. Unlinked entries are marked deleted and their delivery
// threads woken, so each thread releases its entry and ends.
// Called with subscription_mutex held (or before other threads exist).
void clear_subscription_list(void);

// Wakes the delivery thread of a living entry; with `end` set, first marks
// the entry deleted, so that the thread releases it and ends. Takes the
// entry's event_queue_mutex: the caller may hold subscription_mutex, never
// event_queue_mutex.
void signal_delivery_thread(subscription_entry *s_entry, bool end);

// Initialises the entry's queue (mutex, condition variable, empty queue,
// count 0, flags clear) and starts its delivery thread. Fatal on failure.
void bring_subscription_to_life(subscription_entry *s_entry);

// Starts the delivery thread of an entry (detached, named
// delivery_thread_name).
void create_delivery_thread(subscription_entry *s_entry);

// Fills the stored/transferred record of a subscription from its entry
// (every field but the overrun flag). The caller holds subscription_mutex.
void record_from_entry(const subscription_entry *s_entry, subscription_record *rec);
