#include "redundancy_health/pairmirror/frame/cleanup_thread.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/daemon.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"

namespace {

constexpr int32_t kLow20Bits = 0xFFFFF;
constexpr int32_t kRealSecondsPerMinute = 60;

const char *g_cleanup_script = kCleanupScript;

// Waits `seconds` in one-second steps. False when the exit flag ended it.
bool wait_seconds(int32_t seconds) {
  for (int32_t left = seconds; left > 0; --left) {
    if (get_exit_daemon()) return false;
    sleep(1);
  }
  return !get_exit_daemon();
}

}  // namespace

int32_t cleanup_delay_seconds(const char *value, int32_t default_minutes,
                              int32_t seconds_per_minute) {
  int32_t minutes = 0;
  if (value != nullptr) {
    minutes = static_cast<int32_t>(std::strtoll(value, nullptr, 10)) & kLow20Bits;
  }
  if (minutes == 0) minutes = default_minutes;
  return minutes * seconds_per_minute;
}

int32_t cleanup_seconds_per_minute(const char *value) {
  if (value == nullptr) return kRealSecondsPerMinute;
  long n = std::strtol(value, nullptr, 10);
  return n >= 1 && n <= kRealSecondsPerMinute ? static_cast<int32_t>(n) : kRealSecondsPerMinute;
}

void cleanup_set_script_for_test(const char *argv0) {
  g_cleanup_script = argv0 != nullptr ? argv0 : kCleanupScript;
}

void *cleanup_thread_fn(void *) {
  int32_t per_minute = cleanup_seconds_per_minute(std::getenv(kCleanupSecondsPerMinuteEnv));
  int32_t delay = cleanup_delay_seconds(std::getenv(kCleanupInitialDelayEnv),
                                        kCleanupDefaultInitialMinutes, per_minute);
  int32_t period = cleanup_delay_seconds(std::getenv(kCleanupPeriodicDelayEnv),
                                         kCleanupDefaultPeriodicMinutes, per_minute);
  const char *const argv[] = {g_cleanup_script, nullptr};
  while (wait_seconds(delay)) {
    int rc = execute_normal(argv);
    if (rc != 0) daemon_log(3, false, "Could not run temp file cleanup script: rc=%d", rc);
    delay = period;
  }
  return nullptr;
}
