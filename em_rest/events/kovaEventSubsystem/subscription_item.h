// The stored item "kova_event_subscription": a 12-byte header (count N,
// next_subscription_id) and N subscription records. See
// docs/wire-formats.md.
#pragma once

#include <cstdio>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/subscription_record.h"

// Reads a whole item from `in`. Returns false for a damaged item: shorter
// than its header or its records, a count outside
// 0..EM_MAX_KOVA_EVENT_SUBSCRIPTIONS, or a record whose event_type_count is
// outside 0..KOVA_MAX_EVENT_TYPES. Reads no more than the header and N
// records; texts come back terminated.
bool read_subscription_item(FILE *in, int64_t *next_id, std::vector<subscription_record> *records);
