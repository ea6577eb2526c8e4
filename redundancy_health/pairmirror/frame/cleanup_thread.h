// The temp-file cleanup thread: runs the cleanup script once after an
// initial delay and then periodically while the daemon runs.
#pragma once

#include <cstdint>

inline constexpr const char *kCleanupScript = "/usr/bin/clean_up_temp_files.py";
inline constexpr const char *kCleanupInitialDelayEnv = "CLEANUP_INITIAL_DELAY";
inline constexpr const char *kCleanupPeriodicDelayEnv = "CLEANUP_PERIODIC_DELAY";
inline constexpr int32_t kCleanupDefaultInitialMinutes = 1;
inline constexpr int32_t kCleanupDefaultPeriodicMinutes = 60;

// A delay setting in seconds: `value` (null when unset) read as a signed
// decimal number of minutes, low 20 bits; unset or 0 gives
// `default_minutes`.
int32_t cleanup_delay_seconds(const char *value, int32_t default_minutes);

// Thread function. `arg` is the script to run (a const char *), null for
// kCleanupScript. Reads the environment once at start and ends within one
// timer second of the exit flag, except while the script runs. Its seconds
// are those of the platform's operations table (platform/sys_ops.h).
void *cleanup_thread_fn(void *arg);
