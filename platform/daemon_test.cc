// daemon_create's hand-shake and pid file, the start-up gate, program
// execution and the FIPS switch.
#include "platform/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "testing/test_util.h"

namespace {

const std::string kPidFile = std::string(em_paths::kRunDir) + "/PROBE.pid";
const std::string kGate = std::string(em_paths::kRunDir) + "/processgate";

// True while pid runs (a zombie waiting for its new parent has ended).
bool process_running(pid_t pid) {
  // The stat line reads "pid (name) state ...", and the name may itself hold spaces or ')', so the
  // search runs from the end: in "41 (a) b) S 1" the last ')' is followed by a space and then the
  // state 'S'. Text without a ')', such as an empty read for a process that is gone, counts as not
  // running.
  std::string stat = test_util::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Merges stderr into the captured text, because the launcher prints the reason of a failed start
// there, and hands its exit status back through *status.
std::string probe(const std::string &mode, int *status) {
  std::string out;
  *status = test_util::run(test_util::program("platform/daemon_probe") + " " + mode + " 2>&1", &out);
  return out;
}

TEST(DaemonCreate, LauncherReturnsZeroOnceTheDaemonSignalledAndPidFileNamesIt) {
  int status = -1;
  std::string out = probe("ok", &status);
  ASSERT_EQ(status, 0) << out;
  // The launcher has returned while the daemon is still running.
  std::string pid_text = test_util::read_file(kPidFile);
  ASSERT_FALSE(pid_text.empty());
  // stoi throws on empty text, hence the ASSERT before it; it stops at the newline that ends the
  // file.
  pid_t pid = std::stoi(pid_text);
  EXPECT_NE(pid, getpid());
  EXPECT_TRUE(process_running(pid));
  EXPECT_EQ(getsid(pid), pid) << "daemon leads its own session";
  std::string log = test_util::read_file(em_paths::kDebugLog);
  // The brackets pin the whole number, so pid 12 does not match a line of pid 123.
  EXPECT_NE(log.find(" PROBE[" + std::to_string(pid) + "] "), std::string::npos) << log;

  // Has to come after the checks on the live daemon, since this file makes the probe end. Removal
  // of the pid file and the end of the process are separate events, so each gets its own wait.
  test_util::write_file(std::string(em_paths::kRunDir) + "/probe-stop", "");
  EXPECT_TRUE(test_util::wait_for([&] { return access(kPidFile.c_str(), F_OK) != 0; }))
      << "pid file not removed when the daemon ended";
  EXPECT_TRUE(test_util::wait_for([&] { return !process_running(pid); }));
}

TEST(DaemonCreate, LauncherReportsADaemonThatEndsBeforeSignalling) {
  // An exit status of the daemon is passed on (3 stays 3), while death by a signal gives 1 and
  // only the message names the signal.
  struct Case {
    const char *mode;
    int status;
    const char *message;
  };
  const Case cases[] = {
      {"fail3", 3, "PROBE: start-up failed: daemon exited with status 3\n"},
      {"kill", 1, "PROBE: start-up failed: daemon killed by signal 9"},
  };
  for (const Case &c : cases) {
    int status = -1;
    std::string out = probe(c.mode, &status);
    EXPECT_EQ(status, c.status) << c.mode;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.mode << ": " << out;
    // A failed start must leave no pid file behind, which also gives the next case a clean start.
    EXPECT_NE(access(kPidFile.c_str(), F_OK), 0) << c.mode;
  }
}

TEST(DaemonCreate, OnlyTheDaemonThatHoldsThePidFileWritesOrRemovesIt) {
  // A file left by a daemon that was killed names a live process (this
  // test) but is held by none: a new daemon takes it over.
  const std::string stop = std::string(em_paths::kRunDir) + "/probe-stop";
  // The result is ignored because the folder may exist already; it is needed before the pid file
  // can be written by hand.
  mkdir(em_paths::kRunDir, 0755);
  // A stop file left by an earlier test could end the new daemon before it is checked.
  unlink(stop.c_str());
  test_util::write_file(kPidFile, std::to_string(getpid()) + "\n");
  int status = -1;
  std::string out = probe("ok", &status);
  ASSERT_EQ(status, 0) << out;
  pid_t first = std::stoi(test_util::read_file(kPidFile));
  ASSERT_NE(first, getpid());

  // A second daemon of the same identity fails and leaves the running
  // one's file as it is.
  out = probe("ok", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("PROBE: start-up failed: already running (pid " + std::to_string(first) + ")"),
            std::string::npos)
      << out;
  // Comparing the whole text shows that the refused daemon neither truncated nor rewrote the file.
  EXPECT_EQ(test_util::read_file(kPidFile), std::to_string(first) + "\n");
  EXPECT_TRUE(process_running(first));

  test_util::write_file(stop, "");
  EXPECT_TRUE(test_util::wait_for([&] { return !process_running(first); }));
  // Checked once without waiting: by the time the process has ended, its pid file must already be
  // gone.
  EXPECT_NE(access(kPidFile.c_str(), F_OK), 0);
  unlink(stop.c_str());
}

TEST(DaemonCreate, StartUpFailureInTheDaemonIsReportedWithItsReason) {
  // The run folder cannot be created: a file stands where it should be.
  ASSERT_EQ(test_util::run("rmdir /run/em-platform 2>/dev/null; rm -rf /run/em-platform"), 0);
  test_util::write_file(em_paths::kRunDir, "not a folder");
  int status = -1;
  std::string out = probe("ok", &status);
  // Removed straight after the launch so that later tests can create the run folder.
  unlink(em_paths::kRunDir);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("PROBE: start-up failed: /run/em-platform: Not a directory"),
            std::string::npos)
      << out;
}

TEST(ExecuteNormal, ReturnsTheProgramsExitStatus) {
  struct Case {
    std::vector<const char *> argv;
    int status;
  };
  // The signal row expects 128 + 9 = 137. In the last row "sh" becomes $0 and "a b;c" becomes $1;
  // joined into a shell line, the space and ';' would split that argument and the comparison would
  // fail.
  const Case cases[] = {
      {{"/bin/true", nullptr}, 0},
      {{"/bin/sh", "-c", "exit 7", nullptr}, 7},
      {{"/nonexistent/program", nullptr}, 127},
      {{"sh", "-c", "exit 0", nullptr}, 127},  // no PATH search
      {{"/bin/sh", "-c", "kill -9 $$", nullptr}, 128 + 9},
      {{"/bin/sh", "-c", "test \"$1\" = 'a b;c'", "sh", "a b;c", nullptr}, 0},  // no shell
  };
  for (const Case &c : cases) {
    // argv[1] is null in the one-word rows; a GoogleTest message prints a null pointer as
    // "(null)".
    EXPECT_EQ(execute_normal(c.argv.data()), c.status) << c.argv[0] << " " << c.argv[1];
  }
}

TEST(ProcessGate, OpenWithoutAGateFileElseWaitsForTheStage) {
  EXPECT_EQ(processgate_wait_stage(2, -1), 0);

  mkdir(em_paths::kRunDir, 0755);
  test_util::write_file(kGate, "1\n");
  // A time-out of 0 asks for the present state: with "1" in the gate, stage 1 is reached and stage
  // 2 is not.
  EXPECT_EQ(processgate_wait_stage(1, 0), 0);
  EXPECT_EQ(processgate_wait_stage(2, 0), -1);

  std::thread opener([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    test_util::write_file(kGate + ".new", "2\n");
    // The rename replaces the gate in one step, so the waiting thread reads either "1" or "2" and
    // never a half-written file.
    rename((kGate + ".new").c_str(), kGate.c_str());
  });
  // Without a limit, this returns only if the wait notices the replaced file; the 200 ms delay
  // lets it start waiting while the gate still says 1.
  EXPECT_EQ(processgate_wait_stage(2, -1), 0);
  opener.join();
}

TEST(Fips, FollowsTheKernel) {
  std::string kernel = test_util::read_file("/proc/sys/crypto/fips_enabled");
  // rfind with position 0 is a starts-with test: "1\n" gives 1, while "0\n" or an empty text gives
  // 0.
  int expected = kernel.rfind("1", 0) == 0 ? 1 : 0;
  EXPECT_EQ(FIPS_mode_set_based_on_kernel(), expected);
}

}  // namespace
