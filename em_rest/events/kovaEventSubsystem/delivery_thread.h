// The delivery thread of one subscription.
#pragma once

#include "em_rest/events/kovaEventSubsystem/subscription.h"

// Thread body; `arg` is the subscription_entry. Runs until the entry is
// deleted, then releases the entry (queue, mutex, condition variable and
// the entry itself) and returns 0 (nullptr).
void *kova_event_delivery_thread(void *arg);
