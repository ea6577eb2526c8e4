// The raw CPG limit of one-request-at-a-time traffic between two EMs:
//   cpg_probe echo                 answer every request with a 200-byte ack
//   cpg_probe send COUNT BYTES     send COUNT requests of BYTES, one at a
//                                  time, and print the throughput
// Both join the group "bench-probe" (not "em-sync").
#include <corosync/cpg.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Shared by main and the CPG callbacks without a lock: the callbacks run only inside cpg_dispatch,
// which pump calls on the main thread.
struct State {
  bool echo = false;
  int acks = 0;
  cpg_handle_t handle = 0;
  uint32_t members = 0;
};
State g;

// Sleeps 1 ms and tries again as long as the library answers CS_ERR_TRY_AGAIN, so a busy group
// slows the caller down instead of losing the message.
void send(cpg_handle_t h, const void *data, size_t len) {
  iovec iov{const_cast<void *>(data), len};
  while (cpg_mcast_joined(h, CPG_TYPE_AGREED, &iov, 1) == CS_ERR_TRY_AGAIN) usleep(1000);
}

void deliver(cpg_handle_t h, const cpg_name *, uint32_t, uint32_t pid, void *msg, size_t len) {
  if (pid == uint32_t(getpid())) return;
  // The first byte is the whole protocol: 'R' marks a request and 'A' an ack. An empty message
  // yields 0, which matches neither.
  const char kind = len ? static_cast<const char *>(msg)[0] : 0;
  if (g.echo && kind == 'R') {
    char ack[200] = {'A'};
    send(h, ack, sizeof ack);
  } else if (!g.echo && kind == 'A') {
    ++g.acks;
  }
}

void confchg(cpg_handle_t, const cpg_name *, const cpg_address *, size_t n, const cpg_address *,
             size_t, const cpg_address *, size_t) {
  // The member list is the full membership after the change, not a difference, so the count is
  // replaced rather than adjusted.
  g.members = uint32_t(n);
}

// Waits at most one second, so that the callers' loops test their conditions again even when
// nothing arrives.
void pump(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) > 0) cpg_dispatch(g.handle, CS_DISPATCH_ALL);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cpg_probe echo | send COUNT BYTES\n");
    return 2;
  }
  g.echo = std::strcmp(argv[1], "echo") == 0;
  cpg_callbacks_t cb{};
  cb.cpg_deliver_fn = deliver;
  cb.cpg_confchg_fn = confchg;
  if (cpg_initialize(&g.handle, &cb) != CS_OK) return 1;
  cpg_name name{};
  std::strcpy(name.value, "bench-probe");
  name.length = uint32_t(std::strlen(name.value));
  if (cpg_join(g.handle, &name) != CS_OK) return 1;
  int fd;
  cpg_fd_get(g.handle, &fd);
  if (g.echo) {
    for (;;) pump(fd);
  }
  int count = std::atoi(argv[2]);
  size_t bytes = size_t(std::atol(argv[3]));
  while (g.members < 2) pump(fd);
  std::vector<char> req(bytes, 'x');
  req[0] = 'R';
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    // Round i ends once i + 1 acks have come, which keeps a single request in flight.
    send(g.handle, req.data(), req.size());
    while (g.acks <= i) pump(fd);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Only request bytes count: 1,000 trips of 100,000 bytes in 2 s print 50.0 MB/s and 2000 us
  // each.
  std::printf("cpg_probe: %d round trips of %zu bytes in %.3f s: %.1f MB/s, %.0f us each\n", count,
              bytes, s, double(count) * double(bytes) / s / 1e6, s / count * 1e6);
  cpg_finalize(g.handle);
  return 0;
}
