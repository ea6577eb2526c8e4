// The update-request path: hand-over to the sync thread, backlog, and the
// completion of waiting requests when the sync thread stops.
#include "redundancy_health/pairmirror/update/rpc_update.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "redundancy_health/pairmirror/frame/sync_thread.h"
#include "redundancy_health/pairmirror/frame/testing/debug_log_tail.h"
#include "testing/corosync_node.h"
#include "testing/test_util.h"

namespace {

// The length is given because the text would otherwise end at the first NUL and be empty. Two
// empty paths mean an explicit sync with no local file operation.
const std::string kSync("\0\0", 2);
// 17 characters and a NUL, then 6 and a NUL, make 25 bytes. Both paths lie outside the replicated
// areas, so a running sync thread refuses this request.
const std::string kRename("/tmp/TempUpdate_a\0/tmp/a\0", 25);

result_record call(const std::string &msg) {
  return on_rpc_update(msg.data(), static_cast<uint32_t>(msg.size()));
}

// Copies one context field under rpc_mutex, since client threads and the sync thread may be
// changing it while a test polls.
template <typename T>
T locked(T sync_context::*field) {
  pthread_mutex_lock(&g_context.rpc_mutex);
  T value = g_context.*field;
  pthread_mutex_unlock(&g_context.rpc_mutex);
  return value;
}

// The lines of the request path itself, without the sync thread's.
std::vector<std::string> request_lines(const DebugLogTail &debug) {
  std::vector<std::string> out;
  for (const std::string &line : debug.lines())
    if (line.find("RPC update <") != std::string::npos) out.push_back(line);
  return out;
}

// Tests choose whether a sync thread runs. Without one a posted request stays posted, which lets a
// test fix the moment at which the service closes.
class RpcUpdateTest : public ::testing::Test {
 protected:
  // The sync thread joins the CPG group: a one-node corosync serves it.
  static void SetUpTestSuite() {
    corosync_ = new test_support::CorosyncNode;
    std::string error;
    ASSERT_TRUE(corosync_->start(&error)) << error;
  }
  static void TearDownTestSuite() {
    delete corosync_;
    corosync_ = nullptr;
  }
  static inline test_support::CorosyncNode *corosync_ = nullptr;

  void SetUp() override {
    init_context(&g_context);
    g_context.rpc_fd = eventfd(0, 0);
    ASSERT_GE(g_context.rpc_fd, 0);
  }
  void TearDown() override {
    // The sync thread uses the descriptor, the mutex and the condition variable, so it must be
    // joined before they go.
    if (sync_thread_.joinable()) stop_sync_thread();
    if (g_context.rpc_fd >= 0) close(g_context.rpc_fd);
    pthread_mutex_destroy(&g_context.rpc_mutex);
    pthread_cond_destroy(&g_context.rpc_cond);
  }
  void start_sync_thread() {
    sync_thread_ = std::thread([] { sync_thread_fn(&g_context); });
  }
  // The exit flag is global and is cleared for the next test only after the join; cleared earlier,
  // the thread could miss it and the join would hang.
  void stop_sync_thread() {
    set_exit_daemon();
    sync_thread_.join();
    pthread_mutex_lock(&g_exit_mutex);
    g_exit_daemon = false;
    pthread_mutex_unlock(&g_exit_mutex);
  }
  std::thread sync_thread_;
};

TEST_F(RpcUpdateTest, RequestsAreServedOneAtATimeWithTheirOwnOutcome) {
  start_sync_thread();
  DebugLogTail debug;
  result_record r = call(kSync);
  EXPECT_NE(r.success, 0);
  std::vector<std::string> lines = request_lines(debug);
  ASSERT_EQ(lines.size(), 3u);
  // The backlog is read before the caller counts itself, so a lone caller sees 0. The path prints
  // as empty because %.*s stops at the first NUL, which is the first byte of this payload.
  EXPECT_EQ(lines[0], "<7> RPC update <enter>: backlog=0 path=");
  EXPECT_EQ(lines[1], "<7> RPC update <requesting>: path=");
  // Alone in the group: done here, no peer to reach.
  EXPECT_EQ(lines[2], "<7> RPC update <complete>: path=, (local_ok=1 remote_ok=1 peer_present=N) ");

  // Many clients at once: each gets the outcome of its own request.
  std::vector<std::thread> clients;
  // Each client writes only its own element, so no lock is needed; -1 would show a client that
  // stored nothing. Even numbers sync and succeed, odd ones are refused, so a mixed-up record
  // would show.
  std::vector<int> ok(16, -1);
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&ok, i] {
      result_record rec = call(i % 2 == 0 ? kSync : kRename);
      ok[i] = rec.success != 0;
    });
  }
  for (std::thread &t : clients) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ok[i], i % 2 == 0 ? 1 : 0) << i;
  EXPECT_EQ(locked(&sync_context::waiting_rpc_count), 0u);
  EXPECT_EQ(locked(&sync_context::rpc_stage), RPC_IDLE);
  // The message belongs to the caller, so the context must not keep a pointer to it once the call
  // has returned.
  EXPECT_EQ(locked(&sync_context::current_rpc_msg), nullptr);
}

// The limit is tested before the caller is counted. With 100 waiting, 100 > 100 is false and the
// 101st gets in; the next one finds 101 and is refused.
TEST_F(RpcUpdateTest, BacklogRefusesTheHundredAndSecondCaller) {
  pthread_mutex_lock(&g_context.rpc_mutex);
  g_context.rpc_stage = RPC_LOCAL_BUSY;  // the daemon's own exchange holds them back
  pthread_mutex_unlock(&g_context.rpc_mutex);
  std::vector<std::thread> waiting;
  // Sized before any thread starts, so the elements do not move while the clients write to them.
  std::vector<result_record> results(kMaxWaitingRpc + 1);
  for (size_t i = 0; i < results.size(); ++i) {
    waiting.emplace_back([&results, i] { results[i] = call(kSync); });
  }
  // All 101 must be counted first; otherwise the next call could be admitted and block this test.
  ASSERT_TRUE(test_util::wait_for(
      [] { return locked(&sync_context::waiting_rpc_count) == kMaxWaitingRpc + 1; }));

  DebugLogTail debug;
  result_record refused = call(kSync);
  EXPECT_NE(refused.failed, 0);
  EXPECT_STREQ(refused.reason, "Too many RPC calls are already waiting");
  std::vector<std::string> lines = debug.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "<3> Too many RPC calls are pending."),
            lines.end());

  // When the sync thread stops, every waiter returns a failure at once.
  close_rpc_service(&g_context);
  for (std::thread &t : waiting) t.join();
  for (const result_record &r : results) {
    EXPECT_NE(r.failed, 0);
    EXPECT_STREQ(r.reason, "Daemon is shutting down");
  }
  // Each waiter takes itself off the count on leaving, and the refused caller was never added.
  EXPECT_EQ(locked(&sync_context::waiting_rpc_count), 0u);
}

TEST_F(RpcUpdateTest, RequestInFlightCompletesWhenTheSyncThreadStops) {
  // No sync thread: the request stays posted until the service closes.
  result_record result{};
  std::thread client([&result] { result = call(kRename); });
  // Closing earlier would turn the client away before it posted, with the same reason text, and
  // the completion of a posted request would go untested.
  ASSERT_TRUE(
      test_util::wait_for([] { return locked(&sync_context::rpc_stage) == RPC_REQUESTING; }));
  close_rpc_service(&g_context);
  client.join();
  EXPECT_NE(result.failed, 0);
  EXPECT_STREQ(result.reason, "Daemon is shutting down");
  // The closing side only marks the request complete; the client itself then frees the slot.
  EXPECT_EQ(locked(&sync_context::rpc_stage), RPC_IDLE);

  // A request after the close does not wait at all.
  result = call(kSync);
  EXPECT_STREQ(result.reason, "Daemon is shutting down");
}

TEST_F(RpcUpdateTest, StoppingTheSyncThreadReleasesAWaitingSync) {
  start_sync_thread();
  pthread_mutex_lock(&g_context.rpc_mutex);
  g_context.rpc_stage = RPC_LOCAL_BUSY;
  pthread_mutex_unlock(&g_context.rpc_mutex);
  result_record result{};
  std::thread client([&result] { result = call(kSync); });
  // The count is raised under rpc_mutex, which the client gives up only inside its wait. Seeing 1
  // under that lock means the client is already asleep.
  ASSERT_TRUE(test_util::wait_for([] { return locked(&sync_context::waiting_rpc_count) == 1u; }));
  // Nothing here closes the service directly: the sync thread has to do it on its way out, or the
  // join of the client would hang.
  stop_sync_thread();
  client.join();
  EXPECT_STREQ(result.reason, "Daemon is shutting down");
}

TEST_F(RpcUpdateTest, FailedWakeUpWithdrawsTheRequest) {
  close(g_context.rpc_fd);
  // The write then fails with EBADF, and the negative value also keeps TearDown from closing the
  // descriptor twice.
  g_context.rpc_fd = -1;
  DebugLogTail debug;
  result_record r = call(kRename);
  EXPECT_NE(r.failed, 0);
  EXPECT_EQ(r.local_ok, 0);
  EXPECT_STREQ(r.reason, "Write to eventfd failed: Bad file descriptor");
  std::vector<std::string> lines = debug.lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "<3> Write to eventfd failed: Bad file descriptor"),
      lines.end());
  // With no wake-up sent, nobody would complete the request, so the caller must free the slot
  // itself for the next client.
  EXPECT_EQ(locked(&sync_context::rpc_stage), RPC_IDLE);
  EXPECT_EQ(locked(&sync_context::waiting_rpc_count), 0u);
}

}  // namespace
