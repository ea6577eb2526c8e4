// Cost of one command-socket call (connect, request, reply) to an echo
// callback, against a floor in the same run: the same connect, send and
// receive to a bare server that answers each connection on its accepting
// thread. The difference is the server's hand-over of the connection to a
// thread of its own. Runs in a private sandbox, as root.
// Usage: bench_cmd_socket [calls]
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/cmd_client.h"
#include "platform/cmd_server.h"
#include "platform/unique_fd.h"
#include "testing/em_sandbox.h"

namespace {

using em_platform::UniqueFd;

constexpr int kServerId = 4343;
constexpr size_t kRequest = 135;     // about an update request: two paths
constexpr size_t kReply = 12 + 128;  // header and a result record
constexpr const char *kBarePath = "/tmp/bench-bare.sock";

int echo(uint32_t, const void *msg, uint32_t size, cmd_rsp *rsp) {
  return cmd_rsp_attach_payload(msg, size, rsp) == 0 ? 0 : -1;
}

double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

struct Figures {
  double p50_us, p90_us, cpu_us;
};

// Times `calls` sequential calls of `call`.
template <typename Call>
Figures measure(int calls, Call call) {
  for (int i = 0; i < 100; ++i) call();
  std::vector<double> us;
  us.reserve(size_t(calls));
  double c0 = cpu_us();
  for (int i = 0; i < calls; ++i) {
    auto t = std::chrono::steady_clock::now();
    call();
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
  }
  double c1 = cpu_us();
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 9 / 10], (c1 - c0) / calls};
}

sockaddr_un bare_address() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kBarePath);
  return addr;
}

bool io_all(int fd, char *p, size_t n, bool write_side) {
  while (n > 0) {
    ssize_t r = write_side ? write(fd, p, n) : read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// The floor's server: accepts and answers on one thread until `stop`.
void bare_server(int listen_fd) {
  char buf[kRequest + 12];
  char reply[kReply] = {};
  for (;;) {
    UniqueFd fd(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) return;
    if (!io_all(fd.get(), buf, sizeof buf, false)) continue;
    if (buf[0] == 'q') return;
    io_all(fd.get(), reply, sizeof reply, true);
  }
}

bool bare_call(char first) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = bare_address();
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return false;
  char buf[kRequest + 12] = {first};
  if (!io_all(fd.get(), buf, sizeof buf, true)) return false;
  char reply[kReply];
  return first == 'q' || io_all(fd.get(), reply, sizeof reply, false);
}

}  // namespace

int main(int argc, char **argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (calls < 10) calls = 10;
  em_sandbox::enter();

  UniqueFd listen_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = bare_address();
  if (bind(listen_fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listen_fd.get(), 16) != 0) {
    std::perror("bench_cmd_socket: bare server");
    return 1;
  }
  std::thread bare(bare_server, listen_fd.get());
  Figures floor = measure(calls, [] {
    if (!bare_call('r')) std::exit(2);
  });
  bare_call('q');
  bare.join();

  cmd_server *srv = cmd_server_create(kServerId, echo);
  if (srv == nullptr || cmd_server_start(srv) != 0) {
    std::perror("bench_cmd_socket: command server");
    return 1;
  }
  char request[kRequest] = "request";
  Figures cmd = measure(calls, [&request] {
    cmd_client::Reply r = cmd_client::call(kServerId, 0, request, sizeof request, 5000);
    if (r.error != cmd_client::CallError::kNone) std::exit(3);
  });
  cmd_server_shutdown(srv);
  pthread_join(cmd_server_thread(srv), nullptr);
  cmd_server_destroy(srv);

  std::printf("bare connect/send/reply: p50 %.1f us, p90 %.1f us, CPU %.1f us per call\n",
              floor.p50_us, floor.p90_us, floor.cpu_us);
  std::printf("command-socket call:     p50 %.1f us, p90 %.1f us, CPU %.1f us per call\n",
              cmd.p50_us, cmd.p90_us, cmd.cpu_us);
  std::printf("ratio (call / bare): p50 %.2f, p90 %.2f, CPU %.2f\n", cmd.p50_us / floor.p50_us,
              cmd.p90_us / floor.p90_us, cmd.cpu_us / floor.cpu_us);
  return 0;
}
