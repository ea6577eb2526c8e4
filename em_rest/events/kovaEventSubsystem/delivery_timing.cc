/*
 * Turns a count of delivery seconds into an absolute monotonic time, on the platform table's
 * clock.
 */
#include "em_rest/events/kovaEventSubsystem/delivery_timing.h"

#include "platform/sys_ops.h"

int64_t kova_delivery_second_ms(void) {
  return em_platform::sys().second_ms;
}

timespec kova_delivery_deadline(int64_t seconds) {
  timespec t{};
  em_platform::sys().clock_gettime(CLOCK_MONOTONIC, &t);
  if (seconds <= 0) return t;
  const int64_t ms = seconds * kova_delivery_second_ms();
  t.tv_sec += static_cast<time_t>(ms / 1000);
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // Both parts are below one second, so one carry is enough: 0.6 s plus 0.7 s gives 1 s and
  // 300000000 ns.
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}
