// The pairmirror program, driven over its command socket by pairmirrorctl,
// inside the test sandbox with a one-node corosync.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "redundancy_health/pairmirror/frame/testing/debug_log_tail.h"
#include "testing/corosync_node.h"
#include "testing/test_util.h"

extern char **environ;

namespace {

using Lines = std::vector<std::string>;

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string socket_path(int id) {
  return std::string(em_paths::kRunDir) + "/cmd-" + std::to_string(id) + ".sock";
}

// Runs pairmirrorctl with `args`; its exit status, and its output in *out.
int ctl(const std::string &args, std::string *out = nullptr) {
  std::string cmd = test_util::program("tools/pairmirrorctl/pairmirrorctl") + " " + args + " 2>&1";
  return test_util::run(cmd, out);
}

// Waits for the child `pid` to end; its exit status, or -1 after `limit`.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  bool ended = test_util::wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True while `pid` runs (not ended, not a zombie).
bool running(pid_t pid) {
  std::string stat = test_util::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

bool contains(const Lines &lines, const std::string &line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class PairmirrorDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The daemon process is re-parented to us, so we can reap it. An
    // emulator (qemu-arm) may not offer this: the daemon's end is then seen
    // in /proc, its exit status in its debug log.
    subreaper_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    corosync_ = new test_support::CorosyncNode;
    std::string error;
    if (!corosync_->start(&error)) FAIL() << error;
  }
  static void TearDownTestSuite() {
    delete corosync_;
    corosync_ = nullptr;
  }
  void TearDown() override {
    if (pid_ > 0 && wait_exit(pid_, std::chrono::seconds(0)) < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Starts `pairmirror -x id` in the foreground (its stdout discarded) and
  // waits for its command socket.
  void start_foreground(int id) {
    std::vector<std::string> args =
        test_util::program_argv("redundancy_health/pairmirror/pairmirror");
    args.insert(args.end(), {"-x", std::to_string(id)});
    std::vector<char *> argv = test_util::c_argv(args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(
        test_util::wait_for([&] { return exists(socket_path(id)); }, std::chrono::seconds(30)));
  }

  static test_support::CorosyncNode *corosync_;
  static bool subreaper_;
  pid_t pid_ = -1;
};

test_support::CorosyncNode *PairmirrorDaemonTest::corosync_ = nullptr;
bool PairmirrorDaemonTest::subreaper_ = false;

TEST_F(PairmirrorDaemonTest, DiagnosticCommandsOverTheSocket) {
  constexpr int kId = 2101;
  start_foreground(kId);
  const std::string id = "--id " + std::to_string(kId) + " ";

  struct Case {
    const char *command;
    int exit_status;
    const char *debug_line;  // "" when none is checked
  };
  const Case cases[] = {
      {"cpg-send-fail", 0,
       "<4> Received cpg-send-fail diag command. Forcing CPG send operations to fail."},
      {"cpg-send-nofail", 0,
       "<4> Received cpg-send-nofail diag command. Resuming CPG send normal operations."},
      {"statemachine-stuck", 0,
       "<4> Received statemachine-stuck diag command. State machine frozen."},
      {"statemachine-notstuck", 0, ""},
      {"log-size=4096", 0, "<4> Received log-size diag command. Setting max log size to'4096'"},
      {"fail-scan=/mnt/x", 0,
       "<4> Received fail-scan diag command. Setting fail scan path to '/mnt/x'"},
      {"fail-read=/mnt/x", 0,
       "<4> Received fail-read diag command. Setting fail read path to '/mnt/x'"},
      {"fail-write=/mnt/x", 0,
       "<4> Received fail-write diag command. Setting fail write path to '/mnt/x'"},
      {"fail-rename=/mnt/x", 0,
       "<4> Received fail-rename diag command. Setting fail rename path to '/mnt/x'"},
      {"fail-none", 0, "<4> Received fail-none diag command. Disabling all error injections"},
      {"flight-rec=pause", 0, "<4> Received flight-rec diag command. Paused=1 Max size-500"},
      {"flight-rec=resume", 0, "<4> Received flight-rec diag command. Paused=0 Max size-500"},
      {"flight-rec=300", 0, "<4> Received flight-rec diag command. Paused=0 Max size-300"},
      {"flight-rec=dump", 0, "<4> Received flight-rec diag command. Paused=0 Max size-300"},
      {"stats", 0, ""},
      {"stats=reset", 0, "<4> Received stats reset diag command. Reseting stats counters."},
      {"sync", 0, "<4> Received sync diag command. Running extra sync operation now."},
      {"log-size", 1, "<3> received an invalid diag message"},
      {"no-such-command", 1, "<3> received an invalid diag message"},
  };
  for (const Case &c : cases) {
    DebugLogTail debug;
    std::string out;
    EXPECT_EQ(ctl(id + "diag " + c.command, &out), c.exit_status) << c.command << ": " << out;
    if (c.debug_line[0] != '\0') {
      EXPECT_TRUE(contains(debug.lines(), c.debug_line)) << c.command;
    }
  }
  // log-size=4096 turned the private log file on.
  EXPECT_TRUE(exists("/tmp/pairmirror.log"));

  // An explicit sync request returns a result record.
  std::string out;
  EXPECT_EQ(ctl(id + "sync", &out), 0) << out;
  EXPECT_NE(out.find("success:      yes"), std::string::npos) << out;
  EXPECT_EQ(ctl(id + "--json sync", &out), 0) << out;
  EXPECT_NE(out.find("\"success\":true"), std::string::npos) << out;

  // Message type 7 is rejected with status 6 and dumps the flight recorder.
  DebugLogTail debug;
  EXPECT_EQ(ctl(id + "--raw-type 7 diag x", &out), 1);
  EXPECT_EQ(out, "rejected (status 6)\n");
  Lines lines = debug.lines();
  EXPECT_TRUE(contains(lines, "<3> received an invalid message 7"));
  EXPECT_TRUE(
      contains(lines, "<3> ===== PAIRMIRROR ERROR DETECTED. Flight recorder dump follows. ====="));

  // The stats dump: header and the eleven lines, in dump order.
  debug.mark();
  EXPECT_EQ(ctl(id + "diag stats=dump"), 0);
  lines = debug.lines();
  const char *order[] = {"Received stats dump diag command. Current count values follow:",
                         "Syncs from self:",
                         "Syncs from peer:",
                         "Chunk writes from peer:",
                         "Digest files created:",
                         "Atomic updates from self:",
                         "Digest files scanned:",
                         "Digest chunks scanned:",
                         "Digest bytes elided:",
                         "File sys files scanned:",
                         "File sys chunks scanned:",
                         "File sys bytes scanned:"};
  size_t next = 0;
  for (const std::string &l : lines) {
    if (next < std::size(order) && l.starts_with(std::string("<4> ") + order[next])) ++next;
  }
  EXPECT_EQ(next, std::size(order));

  // "exit" ends the daemon with status 0 and removes its socket.
  debug.mark();
  EXPECT_EQ(ctl(id + "diag exit=now"), 0);
  EXPECT_EQ(wait_exit(pid_, std::chrono::seconds(20)), 0);
  lines = debug.lines();
  EXPECT_TRUE(contains(lines, "<4> Received exit diag command. Stopping daemon."));
  EXPECT_TRUE(contains(lines, "<4> pairmirror clean shutdown requested"));
  EXPECT_TRUE(contains(lines, "<6> Exiting pairmirror"));
  EXPECT_FALSE(exists(socket_path(kId)));
  pid_ = -1;
}

TEST_F(PairmirrorDaemonTest, DaemonModeReturnsOnceStartedAndStopsOnExit) {
  DebugLogTail debug;
  ASSERT_EQ(test_util::run(test_util::program("redundancy_health/pairmirror/pairmirror")), 0);
  // The daemon runs on: its pid file and its default command socket exist.
  std::string pid_text = test_util::read_file(std::string(em_paths::kRunDir) + "/PAIR_MIRR.pid");
  pid_ = static_cast<pid_t>(std::atol(pid_text.c_str()));
  ASSERT_GT(pid_, 0);
  EXPECT_EQ(kill(pid_, 0), 0);
  EXPECT_TRUE(exists(socket_path(2006)));

  EXPECT_EQ(ctl("diag exit"), 0);
  if (subreaper_) {
    EXPECT_EQ(wait_exit(pid_, std::chrono::seconds(20)), 0);
  } else {
    EXPECT_TRUE(test_util::wait_for([&] { return !running(pid_); }, std::chrono::seconds(20)));
    EXPECT_TRUE(contains(debug.lines(), "<6> daemon PAIR_MIRR exiting with status 0"));
  }
  pid_ = -1;
}

TEST_F(PairmirrorDaemonTest, ExitWhileASyncRequestWaits) {
  constexpr int kId = 2102;
  start_foreground(kId);
  const std::string id = "--id " + std::to_string(kId) + " ";
  // Freezing the state machine keeps requests from completing normally;
  // exit must still end every waiting request and the daemon.
  ASSERT_EQ(ctl(id + "diag statemachine-stuck"), 0);
  DebugLogTail debug;
  std::string cmd = test_util::program("tools/pairmirrorctl/pairmirrorctl") + " " + id +
                    "sync > /tmp/sync.out 2>&1 &";
  ASSERT_EQ(test_util::run(cmd), 0);
  ASSERT_TRUE(test_util::wait_for(
      [&] { return contains(debug.lines(), "<7> RPC update <requesting>: path="); }));
  EXPECT_EQ(ctl(id + "diag exit"), 0);
  EXPECT_EQ(wait_exit(pid_, std::chrono::seconds(30)), 0);
  pid_ = -1;
}

}  // namespace
