// Dispatch of the command-socket messages and the diagnostic commands.
#include "redundancy_health/pairmirror/frame/diag_commands.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cmd_frame.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/diag_params.h"
#include "redundancy_health/pairmirror/frame/dispatch.h"
#include "redundancy_health/pairmirror/frame/stats.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "redundancy_health/pairmirror/frame/testing/debug_log_tail.h"

namespace {

using Lines = std::vector<std::string>;

// Calls the dispatcher directly, with no socket involved. The response starts zeroed, so free gets
// null when no payload was set; otherwise the payload is the caller's to release.
int send(uint32_t type, const std::string &text) {
  cmd_rsp rsp{};
  int status = on_rpc_notification(type, text.data(), static_cast<uint32_t>(text.size()), &rsp);
  free(rsp.payload);
  return status;
}

int diag(const std::string &text) {
  return send(CMD_DIAG, text);
}

// Takes a consistent copy of the settings under the lock. The copied mutex was locked at that
// moment, so use only the settings in the result.
diag_params params() {
  pthread_mutex_lock(&g_diag_params.mutex);
  diag_params copy = g_diag_params;
  pthread_mutex_unlock(&g_diag_params.mutex);
  return copy;
}

// The settings, recorder and counters are globals that outlive a test, so each test starts by
// putting the settings and recorder back. The counters are not reset here; the stats test sets its
// own values.
class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diag("fail-none");
    // Needed separately, because "fail-none" leaves the log size alone.
    diag("log-size=0");
    release_flight_recorder();
    g_flight_recorder.max_entries = kFlightRecorderDefaultEntries;
    g_flight_recorder.paused = false;
    // Comes last so that the lines logged by the commands above are not counted as the test's own
    // output.
    debug_.mark();
  }
  DebugLogTail debug_;
};

// The commands that only change a setting and log one line.
TEST_F(DiagTest, SettingCommandsFollowTheTable) {
  struct Case {
    const char *text;
    const char *message;  // "" when the command logs nothing
    bool cpg_send_fail, statemachine_stuck;
    int32_t max_log_size;
    const char *fail_scan_path;
  };
  // The rows run in order with no reset between them, so each expects what earlier rows left
  // behind. For example, "cpg-send-nofail=x" undoes the row before it, and the final "fail-scan="
  // clears "/a=b". A new row must fit the state at its position.
  const Case cases[] = {
      {"cpg-send-fail",
       "<4> Received cpg-send-fail diag command. Forcing CPG send operations to fail.", true, false,
       0, ""},
      {"cpg-send-nofail=x",
       "<4> Received cpg-send-nofail diag command. Resuming CPG send normal operations.", false,
       false, 0, ""},
      {"statemachine-stuck", "<4> Received statemachine-stuck diag command. State machine frozen.",
       false, true, 0, ""},
      {"statemachine-notstuck", "", false, false, 0, ""},
      {"log-size=4096", "<4> Received log-size diag command. Setting max log size to'4096'", false,
       false, 4096, ""},
      {"log-size=abc", "<4> Received log-size diag command. Setting max log size to'0'", false,
       false, 0, ""},
      {"log-size=-5", "<4> Received log-size diag command. Setting max log size to'-5'", false,
       false, -5, ""},
      // Past 32 bits, the same on a 32-bit build: the low 32 bits, here 4096.
      {"log-size=4294971392", "<4> Received log-size diag command. Setting max log size to'4096'",
       false, false, 4096, ""},
      {"log-size=", "<4> Received log-size diag command. Setting max log size to'0'", false, false,
       0, ""},
      {"fail-scan=/a=b", "<4> Received fail-scan diag command. Setting fail scan path to '/a=b'",
       false, false, 0, "/a=b"},
      {"fail-scan=", "<4> Received fail-scan diag command. Setting fail scan path to ''", false,
       false, 0, ""},
  };
  for (const Case &c : cases) {
    debug_.mark();
    EXPECT_EQ(diag(c.text), 0) << c.text;
    Lines expected;
    if (c.message[0] != '\0') expected.push_back(c.message);
    // Compares the whole list, so an extra line fails as well as a missing one, and an empty
    // message demands that nothing was logged.
    EXPECT_EQ(debug_.lines(), expected) << c.text;
    diag_params p = params();
    EXPECT_EQ(p.cpg_send_fail, c.cpg_send_fail) << c.text;
    EXPECT_EQ(p.statemachine_stuck, c.statemachine_stuck) << c.text;
    EXPECT_EQ(p.max_log_size, c.max_log_size) << c.text;
    EXPECT_STREQ(p.fail_scan_path, c.fail_scan_path) << c.text;
  }
}

TEST_F(DiagTest, InvalidCommandsAreRejectedWithoutDump) {
  // The first five names exist but lack their required value. "=x" splits into an empty name,
  // which matches no row, and the last two check that names are compared whole and with case.
  for (const char *text : {"log-size", "fail-scan", "fail-read", "fail-write", "fail-rename",
                           "bogus", "", "=x", "exit2", "EXIT"}) {
    debug_.mark();
    EXPECT_EQ(diag(text), 6) << text;
    EXPECT_EQ(debug_.lines(), Lines{"<3> received an invalid diag message"}) << text;
  }
  // An error dump leaves the recorder paused, as the invalid message type test shows, so an
  // unpaused recorder confirms that none took place.
  EXPECT_FALSE(g_flight_recorder.paused);
  EXPECT_FALSE(get_exit_daemon());
}

TEST_F(DiagTest, CopyIsBoundedAndEndsAtTheFirstNul) {
  // The length is given because building the string from the literal alone would stop at the NUL.
  // It is 10 for "fail-read=", 2 for "/a", 1 for the NUL and 2 for "/b", 15 in all.
  EXPECT_EQ(diag(std::string("fail-read=/a\0/b", 15)), 0);
  EXPECT_STREQ(params().fail_read_path, "/a");

  // The prefix puts this 10 bytes over the bound. The message is refused before parsing, so the
  // earlier path "/a" must survive.
  std::string huge = "fail-read=" + std::string(cmd_frame::kMaxPayload, 'y');
  EXPECT_EQ(diag(huge), 6);
  EXPECT_STREQ(params().fail_read_path, "/a");
}

TEST_F(DiagTest, InjectionPathsKeepOnly99Characters) {
  // The path has 150 characters, of which the slash and 98 letters are stored. The full path
  // therefore no longer matches, but its first 99 characters do.
  std::string path = "/" + std::string(149, 'p');
  ASSERT_EQ(diag("fail-write=" + path), 0);
  EXPECT_EQ(std::strlen(g_diag_params.fail_write_path), 99u);
  EXPECT_FALSE(have_error_injection(g_diag_params.fail_write_path, path.c_str()));
  // Cleared so that EDOM below can only come from the matching call.
  errno = 0;
  EXPECT_TRUE(have_error_injection(g_diag_params.fail_write_path, path.substr(0, 99).c_str()));
  EXPECT_EQ(errno, EDOM);
}

TEST_F(DiagTest, HaveErrorInjectionMatchesExactly) {
  ASSERT_EQ(diag("fail-rename=/mnt/x"), 0);
  struct Case {
    const char *configured;
    const char *path;
    bool hit;
  };
  // Neither a trailing slash nor a parent directory counts as a match. The scan path is empty
  // after SetUp, and an empty setting matches nothing, not even an empty path.
  for (const Case &c : {Case{g_diag_params.fail_rename_path, "/mnt/x", true},
                        Case{g_diag_params.fail_rename_path, "/mnt/x/", false},
                        Case{g_diag_params.fail_rename_path, "/mnt", false},
                        Case{g_diag_params.fail_scan_path, "", false},
                        Case{g_diag_params.fail_scan_path, "/mnt/x", false}}) {
    // Preset to a different error to show that a miss leaves errno untouched while a hit sets
    // EDOM.
    errno = ENOSPC;
    EXPECT_EQ(have_error_injection(c.configured, c.path), c.hit) << c.path;
    EXPECT_EQ(errno, c.hit ? EDOM : ENOSPC) << c.path;
  }
}

TEST_F(DiagTest, FailNoneClearsInjectionsButNotTheLogSize) {
  // Turns on all six injections and a log size, so the checks below can tell a cleared field from
  // one that was never set.
  for (const char *text : {"cpg-send-fail", "statemachine-stuck", "fail-read=/x", "fail-scan=/y",
                           "fail-write=/z", "fail-rename=/w", "log-size=777"}) {
    ASSERT_EQ(diag(text), 0) << text;
  }
  debug_.mark();
  EXPECT_EQ(diag("fail-none"), 0);
  EXPECT_EQ(debug_.lines(),
            Lines{"<4> Received fail-none diag command. Disabling all error injections"});
  diag_params p = params();
  EXPECT_FALSE(p.cpg_send_fail);
  EXPECT_FALSE(p.statemachine_stuck);
  for (const char *path :
       {p.fail_scan_path, p.fail_read_path, p.fail_write_path, p.fail_rename_path}) {
    EXPECT_STREQ(path, "");
  }
  EXPECT_EQ(p.max_log_size, 777);
}

TEST_F(DiagTest, FlightRecorderCommands) {
  daemon_log(6, false, "recorded");
  debug_.mark();
  EXPECT_EQ(diag("flight-rec"), 0);
  EXPECT_EQ(diag("flight-rec=dump"), 0);
  Lines lines = debug_.lines();
  // The bare command gives one report. The dump gives the single recorded entry and then its own
  // report, so the entry sits between two equal lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "<4> Received flight-rec diag command. Paused=0 Max size-500");
  EXPECT_TRUE(lines[1].starts_with("<3> ") && lines[1].ends_with("recorded")) << lines[1];
  EXPECT_EQ(lines[2], "<4> Received flight-rec diag command. Paused=0 Max size-500");

  // Paused: an error neither dumps nor is recorded.
  EXPECT_EQ(diag("flight-rec=pause"), 0);
  debug_.mark();
  daemon_log(3, true, "while paused");
  EXPECT_EQ(debug_.lines(), Lines{"<3> while paused"});
  // Still the one entry from the start of the test: the message logged while paused was written
  // out but not stored.
  EXPECT_EQ(g_flight_recorder.n_entries, 1u);

  EXPECT_EQ(diag("flight-rec=resume"), 0);
  daemon_log(6, false, "after resume");
  EXPECT_EQ(g_flight_recorder.n_entries, 2u);

  // A number sets the size; it takes effect at the next message.
  for (int i = 0; i < 30; ++i) daemon_log(6, false, "fill %d", i);
  debug_.mark();
  EXPECT_EQ(diag("flight-rec=20"), 0);
  EXPECT_EQ(debug_.lines(), Lines{"<4> Received flight-rec diag command. Paused=0 Max size-20"});
  // Two earlier entries plus 30 fills make 32. Lowering the limit to 20 removes none of them yet.
  EXPECT_EQ(g_flight_recorder.n_entries, 32u);
  daemon_log(6, false, "trim");
  // Recording this message applies the limit, leaving 20 entries with the new one included.
  EXPECT_EQ(g_flight_recorder.n_entries, 20u);
  // The report itself is not recorded.
  EXPECT_EQ(g_flight_recorder.max_entries, 20u);
}

TEST_F(DiagTest, InvalidMessageTypeIsRejectedWithDump) {
  daemon_log(6, false, "context line");
  EXPECT_EQ(send(7, "anything"), 6);
  Lines lines = debug_.lines();
  // At least four lines: the context line, the error, the dump header and one or more dumped
  // entries. The error is recorded before the dump, so it also appears as the last entry.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "<3> received an invalid message 7");
  EXPECT_EQ(lines[2], "<3> ===== PAIRMIRROR ERROR DETECTED. Flight recorder dump follows. =====");
  EXPECT_TRUE(lines.back().ends_with("received an invalid message 7"));
  // A dump caused by an error pauses the recorder, whereas "flight-rec=dump" leaves it running.
  EXPECT_TRUE(g_flight_recorder.paused);
}

TEST_F(DiagTest, StatsDumpAndReset) {
  // Each counter gets a different value, so a dump row tied to the wrong counter shows up. The
  // array order differs from the dump order: the file system file count is 6 and the digest file
  // count 7, yet the digest line is printed first.
  const uint32_t small[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::atomic<uint32_t> *fields[] = {
      &stats.n_syncs_from_self,          &stats.n_syncs_from_peer,
      &stats.n_chunk_writes_from_peer,   &stats.n_digest_files_created,
      &stats.n_atomic_updates_from_self, &stats.n_filesys_files_scanned,
      &stats.n_digest_files_scanned,     &stats.n_filesys_chunks_scanned,
      &stats.n_digest_chunks_scanned};
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = small[i];
  // Too large for 32 bits, so a shortened read or a wrong format would print another number.
  stats.n_filesys_bytes_scanned = 10000000000LL;
  stats.n_digest_bytes_elided = 11;

  for (const char *quiet : {"stats", "stats=foo", "stats="}) {
    debug_.mark();
    EXPECT_EQ(diag(quiet), 0) << quiet;
    EXPECT_TRUE(debug_.lines().empty()) << quiet;
  }

  debug_.mark();
  EXPECT_EQ(diag("stats=dump"), 0);
  const Lines expected = {
      "<4> Received stats dump diag command. Current count values follow:",
      "<4> Syncs from self:                        1",
      "<4> Syncs from peer:                        2",
      "<4> Chunk writes from peer:                 3",
      "<4> Digest files created:                   4",
      "<4> Atomic updates from self:               5",
      "<4> Digest files scanned:                   7",
      "<4> Digest chunks scanned:                  9",
      "<4> Digest bytes elided:                   11",
      "<4> File sys files scanned:                 6",
      "<4> File sys chunks scanned:                8",
      "<4> File sys bytes scanned:       10000000000",
  };
  EXPECT_EQ(debug_.lines(), expected);

  debug_.mark();
  EXPECT_EQ(diag("stats=reset"), 0);
  EXPECT_EQ(debug_.lines(),
            Lines{"<4> Received stats reset diag command. Reseting stats counters."});
  // Goes through the fields by name rather than through the dump table, so a counter left out of
  // the table would keep its value and fail here.
  for (auto *f : fields) EXPECT_EQ(f->load(), 0u);
  EXPECT_EQ(stats.n_filesys_bytes_scanned.load(), 0);
  EXPECT_EQ(stats.n_digest_bytes_elided.load(), 0);
}

// Last: the exit flag is never cleared in a running daemon.
TEST_F(DiagTest, ExitIgnoresItsValueAndSetsTheFlag) {
  // No main loop runs in this process, so raising the flag stops nothing and can be checked
  // directly.
  EXPECT_EQ(diag("exit=now"), 0);
  EXPECT_EQ(debug_.lines(), Lines{"<4> Received exit diag command. Stopping daemon."});
  EXPECT_TRUE(get_exit_daemon());
  // The flag is process-wide, and the invalid command test expects it to be false, so it is
  // lowered again for repeated or reordered runs.
  pthread_mutex_lock(&g_exit_mutex);
  g_exit_daemon = false;
  pthread_mutex_unlock(&g_exit_mutex);
}

}  // namespace
