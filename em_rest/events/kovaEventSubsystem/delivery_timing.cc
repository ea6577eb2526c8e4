#include "em_rest/events/kovaEventSubsystem/delivery_timing.h"

#include <cerrno>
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

void kova_delivery_sleep(int64_t seconds) {
  if (seconds <= 0) return;
  int64_t ms = seconds * kova_delivery_second_ms();
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
