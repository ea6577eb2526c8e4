/*
 * Wraps the system calls in a default table and keeps one atomic pointer to the table in force,
 * which sys() reads and scoped_sys_ops swaps.
 */
#include "platform/sys_ops.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace em_platform {
namespace {

ssize_t system_write(int fd, const void *data, size_t n) {
  return ::write(fd, data, n);
}
ssize_t system_pwrite(int fd, const void *data, size_t n, off_t at) {
  return ::pwrite(fd, data, n, at);
}
int system_fsync(int fd) {
  return ::fsync(fd);
}
int system_rename(const char *from, const char *to) {
  return ::rename(from, to);
}
int system_clock_gettime(clockid_t clock, timespec *now) {
  return ::clock_gettime(clock, now);
}

}  // namespace

const sys_ops kSystemOps = {system_write,  system_pwrite,        system_fsync,
                            system_rename, system_clock_gettime, 1000};

namespace {
std::atomic<const sys_ops *> g_ops{&kSystemOps};
}  // namespace

const sys_ops &sys() {
  // Pairs with the release in scoped_sys_ops, so a reader sees the fields written before the
  // switch.
  return *g_ops.load(std::memory_order_acquire);
}

scoped_sys_ops::scoped_sys_ops(const sys_ops &ops)
    : previous_(g_ops.exchange(&ops, std::memory_order_acq_rel)) {}

scoped_sys_ops::~scoped_sys_ops() {
  // Stores unconditionally, so nested objects must end in reverse order, or the table of one
  // already ended comes back.
  g_ops.store(previous_, std::memory_order_release);
}

}  // namespace em_platform
