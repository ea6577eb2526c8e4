/*
 * Runs a script again and again on a thread of its own, waiting before each run. The wait is cut
 * into short steps so that the exit flag is noticed soon.
 */
#include "redundancy_health/pairmirror/frame/cleanup_thread.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/daemon.h"
#include "platform/sys_ops.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"

namespace {

constexpr int32_t kLow20Bits = 0xFFFFF;
constexpr int32_t kSecondsPerMinute = 60;

// Waits `seconds` in one-second steps. False when the exit flag ended it.
bool wait_seconds(int32_t seconds) {
  for (int32_t left = seconds; left > 0; --left) {
    if (get_exit_daemon()) return false;
    usleep(static_cast<useconds_t>(em_platform::sys().second_ms * 1000));
  }
  // Checked once more, so a flag set during the last step still prevents the run.
  return !get_exit_daemon();
}

}  // namespace

int32_t cleanup_delay_seconds(const char *value, int32_t default_minutes) {
  int32_t minutes = 0;
  if (value != nullptr) {
    // The mask also bounds the result: at most 1048575 minutes, or 62914500 seconds, which fits in
    // int32_t. "-1" gives that maximum.
    minutes = static_cast<int32_t>(std::strtoll(value, nullptr, 10)) & kLow20Bits;
  }
  if (minutes == 0) minutes = default_minutes;
  return minutes * kSecondsPerMinute;
}

void *cleanup_thread_fn(void *arg) {
  int32_t delay =
      cleanup_delay_seconds(std::getenv(kCleanupInitialDelayEnv), kCleanupDefaultInitialMinutes);
  int32_t period =
      cleanup_delay_seconds(std::getenv(kCleanupPeriodicDelayEnv), kCleanupDefaultPeriodicMinutes);
  const char *script = arg != nullptr ? static_cast<const char *>(arg) : kCleanupScript;
  const char *const argv[] = {script, nullptr};
  while (wait_seconds(delay)) {
    int rc = execute_normal(argv);
    if (rc != 0) daemon_log(3, false, "Could not run temp file cleanup script: rc=%d", rc);
    // From here on the period applies, counted from the end of a run, even a failed one.
    delay = period;
  }
  return nullptr;
}
