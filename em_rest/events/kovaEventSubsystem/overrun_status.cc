/*
 * Keeps the process-wide count of subscriptions in overrun and reports the health status while
 * still holding its lock, so reports go out in the order of the changes.
 */
#include "em_rest/events/kovaEventSubsystem/overrun_status.h"

#include "em_rest/events/kovaEventSubsystem/kova_assert.h"
#include "platform/role.h"

int overrun_subscription_count = 0;
pthread_mutex_t overrun_count_mutex = PTHREAD_MUTEX_INITIALIZER;

void evaluate_overrun_fault_status(bool entering) {
  EM_LOCK_GUARD(count_held, &(overrun_count_mutex));
  overrun_subscription_count += entering ? 1 : -1;
  int count = overrun_subscription_count;
  KOVA_LOG(6, "Subscriptions in overrun : %d", count);
  rpc_set_subscription_overrun_health_status(count != 0 ? 3 : 1);
}
