// The log statement, the private log file and the flight recorder.
#include "redundancy_health/pairmirror/frame/daemon_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dbg.h"
#include "redundancy_health/pairmirror/frame/diag_params.h"
#include "redundancy_health/pairmirror/frame/testing/debug_log_tail.h"
#include "testing/test_util.h"

namespace {

void set_max_log_size(int32_t size) {
  pthread_mutex_lock(&g_diag_params.mutex);
  g_diag_params.max_log_size = size;
  pthread_mutex_unlock(&g_diag_params.mutex);
}

// Copies the texts while the mutex is held, because trimming frees entries.
std::vector<std::string> recorder_texts() {
  std::vector<std::string> out;
  pthread_mutex_lock(&g_flight_recorder.mutex);
  flight_recorder_entry *e;
  SIMPLEQ_FOREACH(e, &g_flight_recorder.entries, next) out.emplace_back(e->text);
  pthread_mutex_unlock(&g_flight_recorder.mutex);
  return out;
}

// Gives -1 for a missing file, which tells it apart from an empty one. For a link it gives the
// size of the link itself.
off_t file_size(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 ? st.st_size : -1;
}

// Every call logs from the same line, so all lines have the same length.
void log_numbered(int i) {
  daemon_log(6, false, "line %03d", i);
}

class DaemonLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Size 0 turns the log file off, so a test that wants the file must set a limit first.
    set_max_log_size(0);
    release_flight_recorder();
    // Releasing the entries does not restore the limit or clear the pause, and tests change both.
    g_flight_recorder.max_entries = kFlightRecorderDefaultEntries;
    g_flight_recorder.paused = false;
    unlink(kPrivateLogPath);
    unlink(kPrivateLogOldPath);
  }
  // The same reset runs afterwards, so a frozen recorder or a small limit does not leak into tests
  // outside this fixture.
  void TearDown() override { SetUp(); }
};

TEST_F(DaemonLogTest, FileOffAtLoadRecorderStillRecords) {
  DebugLogTail debug;
  daemon_log(6, false, "hello %d", 42);
  EXPECT_EQ(file_size(kPrivateLogPath), -1);
  std::vector<std::string> texts = recorder_texts();
  ASSERT_EQ(texts.size(), 1u);
  // "%10lld (%5d-%s) %s:%d: " then the message.
  long long when = 0;
  int pid = 0, line = 0, used = 0;
  char thread[50] = "", func[64] = "";
  // %n is not counted as a conversion, hence 5. It stores how many characters were read, which is
  // where the message starts.
  ASSERT_EQ(std::sscanf(texts[0].c_str(), "%lld (%d-%49[^)]) %63[^:]:%d: %n", &when, &pid, thread,
                        func, &line, &used),
            5)
      << texts[0];
  EXPECT_GE(texts[0].find('('), 10u);  // the time is at least 10 characters wide
  EXPECT_EQ(pid, getpid());
  EXPECT_STREQ(func, "TestBody");
  EXPECT_GT(line, 0);
  EXPECT_EQ(texts[0].substr(static_cast<size_t>(used)), "hello 42");
  EXPECT_EQ(debug.lines(), std::vector<std::string>{"<6> hello 42"});
}

TEST_F(DaemonLogTest, DebugLogThresholdLeavesThePrivateSideWhole) {
  set_max_log_size(1 << 20);
  DebugLogTail debug;
  const int saved = debug_log_level();
  debug_log_set_level(6);
  // Level 7 is above the threshold of 6, so DbgOutput must not get this message while the file and
  // the recorder must.
  daemon_log(7, false, "detail %d", 1);
  daemon_log(6, false, "info %d", 2);
  debug_log_set_level(saved);
  EXPECT_EQ(debug.lines(), std::vector<std::string>{"<6> info 2"});
  std::vector<std::string> texts = recorder_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find(": detail 1"), std::string::npos) << texts[0];
  std::string file = test_util::read_file(kPrivateLogPath);
  EXPECT_NE(file.find(": detail 1\n"), std::string::npos) << file;
  EXPECT_NE(file.find(": info 2\n"), std::string::npos) << file;
}

TEST_F(DaemonLogTest, RotatesOnlyOnceTheFileIsOverTheLimit) {
  set_max_log_size(1 << 20);
  // A first line is written only to measure its length, then removed, so the limit can be set in
  // whole lines.
  log_numbered(0);
  const off_t line = file_size(kPrivateLogPath);
  ASSERT_GT(line, 0);
  unlink(kPrivateLogPath);

  // Limit = two lines: a file of exactly two lines is not rotated, the third
  // line makes it longer, and the fourth rotates it.
  set_max_log_size(static_cast<int32_t>(2 * line));
  // With line length L and limit 2L, the checks see no file, then L, then 2L. None is over the
  // limit, so the file grows to 3L.
  for (int i = 1; i <= 3; ++i) log_numbered(i);
  EXPECT_EQ(file_size(kPrivateLogPath), 3 * line);
  EXPECT_EQ(file_size(kPrivateLogOldPath), -1);
  log_numbered(4);
  EXPECT_EQ(file_size(kPrivateLogOldPath), 3 * line);
  EXPECT_EQ(file_size(kPrivateLogPath), line);
  EXPECT_NE(test_util::read_file(kPrivateLogPath).find("line 004\n"), std::string::npos);

  // The next rotation replaces the older generation.
  for (int i = 5; i <= 7; ++i) log_numbered(i);
  std::string old_gen = test_util::read_file(kPrivateLogOldPath);
  EXPECT_NE(old_gen.find("line 004"), std::string::npos);
  EXPECT_EQ(old_gen.find("line 001"), std::string::npos);
}

TEST_F(DaemonLogTest, NegativeLimitWritesAndNeverRotates) {
  // As an unsigned limit this is 4294967295 bytes, which twenty short lines do not come near.
  set_max_log_size(-1);
  for (int i = 0; i < 20; ++i) log_numbered(i);
  EXPECT_EQ(file_size(kPrivateLogOldPath), -1);
  EXPECT_NE(test_util::read_file(kPrivateLogPath).find("line 019\n"), std::string::npos);
}

TEST_F(DaemonLogTest, SymbolicLinkIsNeverFollowed) {
  test_util::write_file("/tmp/victim", "");
  ASSERT_EQ(symlink("/tmp/victim", kPrivateLogPath), 0);
  set_max_log_size(1 << 20);
  // The rotation check sees only the link's own small size and passes. The open then fails because
  // of O_NOFOLLOW, and append_line returns without a word, so private_log goes on to the recorder.
  daemon_log(6, false, "not through the link");
  EXPECT_EQ(test_util::read_file("/tmp/victim"), "");
  EXPECT_EQ(recorder_texts().size(), 1u);  // the recorder still has it
  unlink("/tmp/victim");
}

TEST_F(DaemonLogTest, FailedRotationDropsTheMessageAndKeepsErrno) {
  set_max_log_size(1);
  log_numbered(0);
  log_numbered(1);  // rotated once; the new file is over the limit again
  unlink(kPrivateLogOldPath);
  ASSERT_EQ(mkdir(kPrivateLogOldPath, 0755), 0);
  ASSERT_EQ(mkdir("/tmp/pairmirror.log.0/x", 0755), 0);  // rename onto it fails
  // An error number the file calls here are not expected to produce, so a leaked errno would stand
  // out.
  errno = ENOTCONN;
  daemon_log(6, false, "dropped");
  EXPECT_EQ(errno, ENOTCONN);
  // Two entries are the numbered lines; the dropped message left private_log before reaching the
  // recorder.
  EXPECT_EQ(recorder_texts().size(), 2u);
  EXPECT_EQ(test_util::read_file(kPrivateLogPath).find("dropped"), std::string::npos);
  // The directories must go here, inner one first, because the unlink in TearDown cannot remove a
  // directory.
  rmdir("/tmp/pairmirror.log.0/x");
  rmdir(kPrivateLogOldPath);
}

TEST_F(DaemonLogTest, ErrnoIsKeptOnEveryPath) {
  struct Case {
    int32_t max_log_size;
    int level;
    bool dump;
  };
  // The cases cover the file switched off, the file being written, and an error that also dumps
  // the recorder. The dump pauses the recorder, so that case comes last.
  for (const Case &c : {Case{0, 6, false}, Case{4096, 7, false}, Case{4096, 3, true}}) {
    set_max_log_size(c.max_log_size);
    errno = EXDEV;
    daemon_log(c.level, c.dump, "errno case %d", c.level);
    EXPECT_EQ(errno, EXDEV) << c.level;
  }
}

TEST_F(DaemonLogTest, OnlyAMarkedErrorDumpsAndThenFreezesTheRecorder) {
  DebugLogTail debug;
  daemon_log(6, false, "before");
  daemon_log(3, false, "unmarked error");
  daemon_log(4, true, "marked warning");
  // Neither condition is enough alone: the level 3 message is not marked, and the marked one has
  // level 4.
  EXPECT_EQ(debug.lines().size(), 3u);  // the three messages, no dump
  EXPECT_FALSE(g_flight_recorder.paused);

  debug.mark();
  daemon_log(3, true, "first error");
  std::vector<std::string> lines = debug.lines();
  // Six lines are the message itself, the banner and the four recorded entries.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "<3> first error");
  EXPECT_EQ(lines[1], "<3> ===== PAIRMIRROR ERROR DETECTED. Flight recorder dump follows. =====");
  const char *dumped[] = {"before", "unmarked error", "marked warning", "first error"};
  // Recorded lines carry the prefix with the function name, so only their ends are compared. The
  // new error is among them because it is recorded before the dump.
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(lines[2 + i].find(std::string("TestBody:")), std::string::npos);
    EXPECT_TRUE(lines[2 + i].ends_with(dumped[i])) << lines[2 + i];
  }
  EXPECT_TRUE(g_flight_recorder.paused);

  // Frozen: a second error neither dumps nor is recorded.
  debug.mark();
  daemon_log(3, true, "second error");
  EXPECT_EQ(debug.lines(), std::vector<std::string>{"<3> second error"});
  EXPECT_EQ(recorder_texts().size(), 4u);
}

TEST_F(DaemonLogTest, RecorderLimitTakesEffectAtTheNextMessage) {
  for (int i = 0; i < 5; ++i) log_numbered(i);
  g_flight_recorder.max_entries = 2;
  // Changing the limit trims nothing by itself.
  EXPECT_EQ(recorder_texts().size(), 5u);
  log_numbered(5);
  std::vector<std::string> texts = recorder_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[0].ends_with("line 004"));
  EXPECT_TRUE(texts[1].ends_with("line 005"));

  // 0 keeps nothing: no new entry, and the old ones go at the next message.
  g_flight_recorder.max_entries = 0;
  // With a limit of 0 this message is not recorded, and trimming removes the two entries left.
  log_numbered(6);
  EXPECT_TRUE(recorder_texts().empty());
  EXPECT_EQ(g_flight_recorder.n_entries, 0u);
}

TEST_F(DaemonLogTest, DumpShowsMoreThanTheLimitBeforeTrimming) {
  for (int i = 0; i < 3; ++i) log_numbered(i);
  g_flight_recorder.max_entries = 1;
  DebugLogTail debug;
  daemon_log(3, true, "error");
  EXPECT_EQ(debug.lines().size(), 2u + 4u);  // message, banner, 3 old + itself
  // Four entries are trimmed to one in the same call that pauses the recorder, since paused is
  // tested only on entry to that block.
  EXPECT_EQ(recorder_texts().size(), 1u);
}

TEST_F(DaemonLogTest, LongMessagesAreKeptWhole) {
  // At 3000 characters the text is past the 512-byte stack buffer, so both daemon_log_at and
  // private_log take the heap path.
  std::string big(3000, 'x');
  daemon_log(6, false, "%s", big.c_str());
  std::vector<std::string> texts = recorder_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].ends_with(big));
}

}  // namespace
