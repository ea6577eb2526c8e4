/*
 * Moves whole buffers through stream sockets under one overall time limit. Reads and writes are
 * tried without blocking first, and only when the socket has no data or no room does wait_ready
 * block in poll. The Deadline is a fixed point in time shared by all those waits, so partial
 * progress does not extend it.
 */
#include "platform/cmd_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "platform/paths.h"

namespace cmd_io {

Deadline::Deadline(int limit_ms)
    : unlimited_(limit_ms < 0),
      at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms < 0 ? 0 : limit_ms)) {}

int Deadline::remaining_ms() const {
  if (unlimited_) return -1;
  // Rounds up: with 0.4 ms left, poll gets 1 rather than 0, which would report a timeout early.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : int(left.count());
}

namespace {

// Waits until `fd` is ready for `events`. Returns 0 or ETIMEDOUT / errno.
int wait_ready(int fd, short events, const Deadline &deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // Recomputed on each pass, so a signal does not restart the limit.
    int left = deadline.remaining_ms();
    int n = poll(&p, 1, left);
    if (n > 0) return 0;  // ready, or an error/hang-up the next call reports
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int read_full(int fd, void *buf, size_t len, const Deadline &deadline, size_t *got) {
  auto *p = static_cast<char *>(buf);
  size_t done = 0;
  int rc = 0;
  while (done < len) {
    ssize_t n = recv(fd, p + done, len - done, MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n == 0) {
      rc = kEof;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      rc = errno;
      break;
    }
    rc = wait_ready(fd, POLLIN, deadline);
    if (rc != 0) break;
  }
  // Set on failure too, so the caller can tell a partial read from none.
  if (got) *got = done;
  return rc;
}

int write_full(int fd, iovec *iov, int iovcnt, const Deadline &deadline) {
  while (iovcnt > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --iovcnt;
      continue;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = size_t(iovcnt);
    ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      int rc = wait_ready(fd, POLLOUT, deadline);
      if (rc != 0) return rc;
      continue;
    }
    auto left = size_t(n);
    // Steps past what was sent. With entries of 12 and 5 bytes and n = 14, the first is dropped
    // and the second advances by 2, leaving 3.
    while (iovcnt > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --iovcnt;
    }
    if (iovcnt > 0) {
      iov->iov_base = static_cast<char *>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return 0;
}

std::string socket_path(int server_id) {
  return std::string(em_paths::kRunDir) + "/cmd-" + std::to_string(server_id) + ".sock";
}

}  // namespace cmd_io
