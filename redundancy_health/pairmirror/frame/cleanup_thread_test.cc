// The cleanup thread: its delays and its runs of the script.
#include "redundancy_health/pairmirror/frame/cleanup_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/sys_ops.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "redundancy_health/pairmirror/frame/testing/debug_log_tail.h"
#include "testing/test_util.h"

namespace {

// Covers the ways to reach the default (unset, zero, text without a number, low bits all zero) and
// the wrap-around of large and negative values. For example, 4294967297 is 2^32 + 1, whose low 20
// bits are 1, giving 60 seconds.
TEST(CleanupDelayTest, MinutesFromTheEnvironmentValue) {
  struct Case {
    const char *value;
    int32_t default_minutes;
    int32_t expected_seconds;
  };
  const Case cases[] = {
      {nullptr, kCleanupDefaultInitialMinutes, 60},
      {nullptr, kCleanupDefaultPeriodicMinutes, 3600},
      {"5", kCleanupDefaultInitialMinutes, 300},
      {"0", kCleanupDefaultInitialMinutes, 60},
      {"abc", kCleanupDefaultInitialMinutes, 60},
      {"1", kCleanupDefaultPeriodicMinutes, 60},
      {"1048577", kCleanupDefaultInitialMinutes, 60},     // low 20 bits: 1
      {"1048576", kCleanupDefaultPeriodicMinutes, 3600},  // low 20 bits: 0
      {"-1", kCleanupDefaultInitialMinutes, 1048575 * 60},
      {"4294967297", kCleanupDefaultInitialMinutes, 60},  // past 32 bits too, on every build
  };
  for (const Case &c : cases) {
    EXPECT_EQ(cleanup_delay_seconds(c.value, c.default_minutes), c.expected_seconds)
        << (c.value ? c.value : "(unset)");
  }
}

// The thread's timer seconds last 17 ms here, so one of its minutes lasts
// about one second.
const em_platform::sys_ops kShortSeconds = [] {
  em_platform::sys_ops ops = em_platform::kSystemOps;
  ops.second_ms = 17;
  return ops;
}();

constexpr const char *kScript = "/tmp/cleanup.sh";

// The script appends one line per run and exits with 2, so a run can be seen both in the file and
// as a logged failure.
class CleanupThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink("/tmp/cleanup.runs");
    test_util::write_file(kScript, "#!/bin/sh\necho run >> /tmp/cleanup.runs\nexit 2\n", 0755);
  }
  void TearDown() override {
    // The flag is global: left set, it would end the next test's thread before its first run.
    pthread_mutex_lock(&g_exit_mutex);
    g_exit_daemon = false;
    pthread_mutex_unlock(&g_exit_mutex);
    unsetenv(kCleanupInitialDelayEnv);
    unsetenv(kCleanupPeriodicDelayEnv);
  }
  // Sets the exit flag and joins; false when the thread did not end in 5 s.
  static bool stop(pthread_t thread) {
    set_exit_daemon();
    timespec limit;
    // pthread_timedjoin_np takes an absolute CLOCK_REALTIME time, not a duration.
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 5;
    return pthread_timedjoin_np(thread, nullptr, &limit) == 0;
  }
  static int runs() {
    std::string text = test_util::read_file("/tmp/cleanup.runs");
    // Each run adds the four bytes "run\n".
    return static_cast<int>(text.size() / 4);
  }
  // As a member it is built before SetUp and destroyed after TearDown, so it covers the whole life
  // of a thread that stop has joined.
  em_platform::scoped_sys_ops short_seconds_{kShortSeconds};
};

TEST_F(CleanupThreadTest, RunsAfterTheInitialDelayThenPeriodicallyAndLogsFailures) {
  setenv(kCleanupInitialDelayEnv, "2", 1);
  setenv(kCleanupPeriodicDelayEnv, "1", 1);
  DebugLogTail debug;
  auto start = std::chrono::steady_clock::now();
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, cleanup_thread_fn, const_cast<char *>(kScript)), 0);
  ASSERT_TRUE(test_util::wait_for([] { return runs() >= 1; }));
  // Two minutes are 120 steps of 17 ms, or 2040 ms; the bound leaves a little slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  ASSERT_TRUE(test_util::wait_for([] { return runs() >= 2; }));
  // The periodic minute adds 60 steps, or 1020 ms, for about 3060 ms in total.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  ASSERT_TRUE(stop(thread));
  std::vector<std::string> lines = debug.lines();
  ASSERT_GE(lines.size(), 2u);
  for (const std::string &l : lines) {
    EXPECT_EQ(l, "<3> Could not run temp file cleanup script: rc=2");
  }
  EXPECT_FALSE(g_flight_recorder.paused);  // never dumps
}

TEST_F(CleanupThreadTest, ExitFlagEndsTheWaitWithoutRunningTheScript) {
  // Sixty minutes are 3600 steps of 17 ms, about 61 seconds. That is far beyond the 5 seconds stop
  // allows, so a successful join shows that the flag ended the wait.
  setenv(kCleanupInitialDelayEnv, "60", 1);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, cleanup_thread_fn, const_cast<char *>(kScript)), 0);
  ASSERT_TRUE(stop(thread));
  EXPECT_EQ(runs(), 0);
}

}  // namespace
