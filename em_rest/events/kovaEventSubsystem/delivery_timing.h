// The clock of the delivery threads. Retry pauses, the event age limit and
// the transfer time limits are counted in delivery seconds, which are real
// seconds: one second of the platform's operations table (platform/sys_ops.h),
// which a test shortens so that minutes of delivery behaviour run in
// seconds. Any thread.
#pragma once

#include <time.h>

#include <cstdint>

// Milliseconds per delivery second: 1000 unless a test's operations table
// says otherwise.
int64_t kova_delivery_second_ms(void);

// The CLOCK_MONOTONIC time `seconds` delivery seconds from now (now for 0
// or less), for timed waits on a monotonic condition variable.
struct timespec kova_delivery_deadline(int64_t seconds);
