// The clock and storage calls of the daemons, gathered in one table so that
// a test can put its own in their place: a write that fails with ENOSPC, a
// rename that fails with EIO, a timer second of a few milliseconds. The
// shipped table calls the system; nothing outside a test replaces it.
// Any thread reads the table; a test replaces it through scoped_sys_ops.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace em_platform {

struct sys_ops {
  // Storage: same contracts as the system calls of the same names.
  ssize_t (*write)(int fd, const void *data, size_t n);
  ssize_t (*pwrite)(int fd, const void *data, size_t n, off_t at);
  int (*fsync)(int fd);
  int (*rename)(const char *from, const char *to);
  // Clock: as clock_gettime(2).
  int (*clock_gettime)(clockid_t clock, timespec *now);
  // The length of one second of the daemons' timers, in milliseconds.
  int64_t second_ms;
};

// The table of the system calls (one second lasts 1000 ms).
extern const sys_ops kSystemOps;

// The table in force.
const sys_ops &sys();

// Puts `ops` in force for its own lifetime, then the table it replaced.
// Tests only; `ops` must outlive the object. Threads that use the table may
// run meanwhile (the switch is atomic), but a call already made finishes
// with the table it started with.
class scoped_sys_ops {
 public:
  explicit scoped_sys_ops(const sys_ops &ops);
  ~scoped_sys_ops();
  scoped_sys_ops(const scoped_sys_ops &) = delete;
  scoped_sys_ops &operator=(const scoped_sys_ops &) = delete;

 private:
  const sys_ops *previous_;
};

}  // namespace em_platform
