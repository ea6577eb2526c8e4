// The number of subscriptions in overrun and the health status derived
// from it.
#pragma once

#include <pthread.h>

// Number of subscriptions in overrun; guarded by overrun_count_mutex.
extern int overrun_subscription_count;
extern pthread_mutex_t overrun_count_mutex;

// Adds 1 to overrun_subscription_count when `entering`, else takes 1 away;
// logs "Subscriptions in overrun : %d" and reports health status 3 (some in
// overrun) or 1 (none). Called with the caller's event_queue_mutex held
// (delivery threads, and add_event on the intake thread); takes
// overrun_count_mutex inside.
void evaluate_overrun_fault_status(bool entering);
