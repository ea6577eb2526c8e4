#include "em_rest/events/kovaEventSubsystem/delivery_timing.h"

#include <cstdlib>
#include <ctime>

int64_t kova_delivery_second_ms(void) {
  static const int64_t ms = [] {
    const char *text = std::getenv("KOVA_SECONDS_SCALE_MS");
    if (!text || !*text) return int64_t{1000};
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    return (*end == '\0' && v >= 1 && v <= 1000) ? int64_t{v} : int64_t{1000};
  }();
  return ms;
}

timespec kova_delivery_deadline(int64_t seconds) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  if (seconds <= 0) return t;
  const int64_t ms = seconds * kova_delivery_second_ms();
  t.tv_sec += static_cast<time_t>(ms / 1000);
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}
