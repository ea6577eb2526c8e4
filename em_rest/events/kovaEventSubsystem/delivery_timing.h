// The clock of the delivery threads. Retry pauses, the event age limit and
// the transfer time limits are counted in delivery seconds, which are real
// seconds. For tests only, the environment variable
// "KOVA_SECONDS_SCALE_MS" (1 to 1000) makes one delivery second last that
// many milliseconds, so that a test of minutes of delivery behaviour runs in
// seconds. Any thread.
#pragma once

#include <time.h>

#include <cstdint>

// Milliseconds per delivery second: 1000 unless KOVA_SECONDS_SCALE_MS holds
// a valid value. Read once, at the first call.
int64_t kova_delivery_second_ms(void);

// The CLOCK_MONOTONIC time `seconds` delivery seconds from now (now for 0
// or less), for timed waits on a monotonic condition variable.
struct timespec kova_delivery_deadline(int64_t seconds);
