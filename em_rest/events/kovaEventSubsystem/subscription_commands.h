// The five subscription commands. Each runs on a command-server thread
// (or any thread, when called directly), holds subscription_mutex from its
// first look at the list to its answer, and stores the list after every
// change. A command whose store fails answers -1 and leaves the list, like
// the stored item, as it was.
#pragma once

#include <cstdint>

#include "em_rest/events/kovaEventSubsystem/subscription_record.h"

// Results of the commands.
inline constexpr int KOVA_RPC_OK = 0;
inline constexpr int KOVA_RPC_FAILED = -1;           // missing pointer, or the store failed
inline constexpr int KOVA_RPC_UNKNOWN_COMMAND = 6;   // code outside 0..4, or no handler
inline constexpr int KOVA_RPC_NOT_FOUND = 8;         // no subscription has the identifier
inline constexpr int KOVA_RPC_DUPLICATE = 12;        // another subscription has this destination
inline constexpr int KOVA_RPC_INVALID_REQUEST = 22;  // wrong request length, event_type_count
                                                     // outside 0..7, a destination that is not
                                                     // https://, retry_interval or
                                                     // max_queued_events below 1, or a header
                                                     // member that cannot be a header line
inline constexpr int KOVA_RPC_LIMIT_REACHED = 33;    // EM_MAX_KOVA_EVENT_SUBSCRIPTIONS exist

// Creates a subscription; on 0 (and on 12: the existing one's) the
// identifier is in *id. Returns 0, -1, 12, 22 or 33.
int on_create_kova_event_subscription(const subscription_create_request *req, int64_t *id);
// Fills *out (bytes 1416..1423 untouched). Returns 0, -1 or 8.
int on_get_kova_event_subscription(int64_t id, subscription_record *out);
// Hands the caller a calloc'd array of *count records in list order, each
// with its overrun flag (nullptr and 0 when there is none). Returns 0 or -1.
int on_get_kova_event_subscriptions(subscription_record **array, int *count);
// Unlinks the subscription and tells its delivery thread to release it.
// Returns 0, -1 (the store failed: the subscription stays as it was, with
// its queue and its thread) or 8.
int on_delete_kova_event_subscription(int64_t id);
// Changes destination, headers and the four numbers. Returns 0, -1, 8, 12
// or 22.
int on_update_kova_event_subscription(const subscription_update_request *req);
