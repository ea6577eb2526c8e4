// The temp-file cleanup thread: runs the cleanup script once after an
// initial delay and then periodically while the daemon runs.
#pragma once

#include <cstdint>

inline constexpr const char *kCleanupScript = "/usr/bin/clean_up_temp_files.py";
inline constexpr const char *kCleanupInitialDelayEnv = "CLEANUP_INITIAL_DELAY";
inline constexpr const char *kCleanupPeriodicDelayEnv = "CLEANUP_PERIODIC_DELAY";
// Test setting: the length of a "minute" of the two delays, in seconds
// (default 60). Values below 1 or not a number give the default.
inline constexpr const char *kCleanupSecondsPerMinuteEnv = "CLEANUP_SECONDS_PER_MINUTE";
inline constexpr int32_t kCleanupDefaultInitialMinutes = 1;
inline constexpr int32_t kCleanupDefaultPeriodicMinutes = 60;

// A delay setting in seconds: `value` (null when unset) read as a signed
// decimal number, low 20 bits; unset or 0 gives `default_minutes`.
int32_t cleanup_delay_seconds(const char *value, int32_t default_minutes,
                              int32_t seconds_per_minute);
// Reads kCleanupSecondsPerMinuteEnv.
int32_t cleanup_seconds_per_minute(const char *value);

// Thread function; ignores `arg`. Reads the environment once at start and
// ends within one second of the exit flag, except while the script runs.
void *cleanup_thread_fn(void *arg);

// Tests only: runs `argv0` instead of kCleanupScript (null restores it).
// Call before the thread starts.
void cleanup_set_script_for_test(const char *argv0);
