// The one-node corosync of the test sandbox carries CPG traffic between
// two processes, and goes away when stopped. (corosync admits one member
// per process and group, so the second member is a child process.)
#include "testing/corosync_node.h"

#include <corosync/cpg.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using test_support::CorosyncNode;
using clock_type = std::chrono::steady_clock;

constexpr char kMessage[] = "listing request";

struct Seen {
  std::string message;
  size_t members = 0;
};

void on_deliver(cpg_handle_t handle, const cpg_name *, uint32_t, uint32_t, void *msg, size_t len) {
  Seen *seen = nullptr;
  if (cpg_context_get(handle, reinterpret_cast<void **>(&seen)) == CS_OK && seen)
    seen->message.assign(static_cast<const char *>(msg), len);
}

void on_config(cpg_handle_t handle, const cpg_name *, const cpg_address *, size_t members,
               const cpg_address *, size_t, const cpg_address *, size_t) {
  Seen *seen = nullptr;
  if (cpg_context_get(handle, reinterpret_cast<void **>(&seen)) == CS_OK && seen)
    seen->members = members;
}

// corosync answers CS_ERR_TRY_AGAIN while a membership change settles.
template <typename F>
cs_error_t retry(F call) {
  cs_error_t rc = call();
  auto deadline = clock_type::now() + std::chrono::seconds(10);
  while (rc == CS_ERR_TRY_AGAIN && clock_type::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rc = call();
  }
  return rc;
}

// A CPG client joined to "em-sync-test", recording what it sees in *seen.
class Member {
 public:
  explicit Member(Seen *seen) {
    cpg_callbacks_t cb{};
    cb.cpg_deliver_fn = on_deliver;
    cb.cpg_confchg_fn = on_config;
    cpg_name group{};
    group.length = std::strlen("em-sync-test");
    std::memcpy(group.value, "em-sync-test", group.length);
    ok_ = cpg_initialize(&handle_, &cb) == CS_OK && cpg_context_set(handle_, seen) == CS_OK &&
          retry([&] { return cpg_join(handle_, &group); }) == CS_OK &&
          cpg_fd_get(handle_, &fd_) == CS_OK;
  }
  ~Member() { cpg_finalize(handle_); }
  bool ok() const { return ok_; }
  cpg_handle_t handle() const { return handle_; }

  // Dispatches callbacks until `done` holds or 10 s pass.
  template <typename F>
  bool dispatch_until(F done) {
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (!done() && clock_type::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && cpg_dispatch(handle_, CS_DISPATCH_ALL) != CS_OK) return false;
    }
    return done();
  }

 private:
  cpg_handle_t handle_{};
  int fd_ = -1;
  bool ok_ = false;
};

// The child: joins, waits for one message and writes it to `out`.
[[noreturn]] void run_receiver(int out) {
  Seen seen;
  Member member(&seen);
  bool got = member.ok() && member.dispatch_until([&] { return !seen.message.empty(); });
  if (got) (void)!write(out, seen.message.data(), seen.message.size());
  _exit(got ? 0 : 1);
}

TEST(CorosyncNode, TwoProcessesExchangeAMessage) {
  CorosyncNode node;
  std::string error;
  ASSERT_TRUE(node.start(&error)) << error;

  {
    Seen seen;
    Member sender(&seen);
    ASSERT_TRUE(sender.ok());

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) run_receiver(fds[1]);
    close(fds[1]);

    // Both are members once the sender's configuration shows two.
    EXPECT_TRUE(sender.dispatch_until([&] { return seen.members == 2; }));
    iovec iov{const_cast<char *>(kMessage), sizeof kMessage - 1};
    EXPECT_EQ(retry([&] { return cpg_mcast_joined(sender.handle(), CPG_TYPE_AGREED, &iov, 1); }),
              CS_OK);

    std::string received;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(received, kMessage);
  }

  pid_t pid = node.pid();
  node.stop();
  EXPECT_EQ(node.pid(), -1);
  EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace
