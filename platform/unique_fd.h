// The owner of one file descriptor: files, sockets, pipes, eventfds.
//
//   em_platform::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd.valid()) return -1;        // errno from open
//   ...                                // closed on every way out
//
// Dropping a descriptor (destruction, reset) ignores close's result and
// leaves errno as it was, so an error path may return with the errno of
// the call that failed. Where close's result matters (the end of writing a
// file that must be whole or absent), call close() and check it.
//
// One thread uses an object at a time; the object may move between threads.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace em_platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` (-1 or another negative value: owns nothing).
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
  UniqueFd &operator=(UniqueFd &&o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, still owned here; -1 when none.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives the descriptor up to the caller, who then owns it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Drops the descriptor held (errno kept) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int e = errno;
      ::close(fd_);
      errno = e;
    }
    fd_ = fd < 0 ? -1 : fd;
  }

  // Closes the descriptor now. Returns close's result: 0, or -1 with errno
  // (also EBADF when none is held). Owns nothing afterwards, whatever the
  // result.
  int close() {
    if (fd_ < 0) {
      errno = EBADF;
      return -1;
    }
    return ::close(release());
  }

 private:
  int fd_ = -1;
};

}  // namespace em_platform
