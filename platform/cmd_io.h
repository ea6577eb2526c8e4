// Socket I/O with a time limit, shared by the command-socket server and
// client.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace cmd_io {

// The moment after which I/O gives up; a negative limit never expires.
class Deadline {
 public:
  explicit Deadline(int limit_ms);
  // Milliseconds left, for poll(): -1 without limit, 0 once expired.
  int remaining_ms() const;

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point at_;
};

// Returned by read_full when the peer closed the connection first.
inline constexpr int kEof = -1;

// Reads exactly `len` bytes from a stream socket. Returns 0, kEof (fewer
// bytes arrived before the end of the stream; *got tells how many), or an
// errno value (ETIMEDOUT when the deadline passed). Never blocks past the
// deadline, whatever the socket's mode.
int read_full(int fd, void *buf, size_t len, const Deadline &deadline, size_t *got = nullptr);

// Writes every byte of iov[0..iovcnt) to a stream socket, without SIGPIPE.
// Returns 0 or an errno value (ETIMEDOUT, EPIPE, ...). `iov` is modified.
int write_full(int fd, iovec *iov, int iovcnt, const Deadline &deadline);

// "<run dir>/cmd-<id>.sock".
std::string socket_path(int server_id);

}  // namespace cmd_io
