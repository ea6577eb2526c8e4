// DbgOutput: line format, whole lines under concurrency, the stdout mirror.
#include "platform/dbg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/threads.h"
#include "testing/test_util.h"

namespace {

// Splits at '\n' only, so a newline left inside a message would show up as an extra element and
// break the line counts.
std::vector<std::string> log_lines() {
  std::vector<std::string> lines;
  std::istringstream in(test_util::read_file(em_paths::kDebugLog));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True when s has a digit wherever pattern has '#', and pattern's other
// characters elsewhere.
bool digits_like(const std::string &s, const std::string &pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    // A '#' demands a digit and any other pattern character demands itself. The cast is needed
    // because isdigit is undefined for negative char values.
    if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

class DbgOutputTest : public testing::Test {
 protected:
  // Gives each test an empty log. The logger may still hold the deleted file open; it sees a link
  // count of 0 at its next line and creates a new file.
  void SetUp() override { unlink(em_paths::kDebugLog); }
};

TEST_F(DbgOutputTest, WritesOneLineInTheDocumentedFormat) {
  debug_log_set_identity("PAIR_MIRR");
  DbgOutput("redundancy_health/pairmirror", 2743, "sync_thread_fn", 6, "Joined CPG group '%s'",
            "em-sync");
  // Both '\n' and '\r' must turn into spaces. This line (150) and the last one (7) are among the
  // four expected, so the threshold in force must be at least 150; the default of 6 would drop
  // them.
  DbgOutput("src", 1, "fn", 150, "two\nlines\rhere");
  DbgOutput("src", 2, "fn", 3, "%s", "");
  // Clearing the identity makes the next line fall back to the program's short name, which ties
  // the last expectation to the name of the test binary.
  debug_log_set_identity(nullptr);
  DbgOutput("src", 3, "fn", 7, "default identity");

  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string pid = std::to_string(getpid());
  char thread[50];
  // Read on the thread that wrote the lines, since the log carries the caller's thread name.
  GetThreadName(thread, sizeof thread);
  const std::string rest = " PAIR_MIRR[" + pid + "] " + thread +
                           " <6> redundancy_health/pairmirror:2743 sync_thread_fn: Joined CPG "
                           "group 'em-sync'";
  // The time stamp takes 24 characters: 19 for date and time, 1 for the dot, 3 for milliseconds
  // and 1 for 'Z'. Asserting the size first keeps the substr calls below within the line.
  ASSERT_EQ(lines[0].size(), 24 + rest.size()) << lines[0];
  EXPECT_TRUE(digits_like(lines[0].substr(0, 24), "####-##-##T##:##:##.###Z")) << lines[0];
  EXPECT_EQ(lines[0].substr(24), rest);
  EXPECT_NE(lines[1].find(" <150> src:1 fn: two lines here"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" <3> src:2 fn: "), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" platform_dbg_test[" + pid + "] "), std::string::npos) << lines[3];
}

TEST_F(DbgOutputTest, ConcurrentCallersEachWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      // Long messages (beyond the stack buffer and PIPE_BUF) for some lines.
      for (int i = 0; i < kLines; i++) {
        // Every tenth body has 6000 characters and takes the logger's heap path. The letter
        // depends on the thread, so bytes mixed in from another thread would be visible.
        std::string body(i % 10 == 0 ? 6000 : 40, char('a' + t));
        DbgOutput("src", t, "worker", 7, "T%d L%d %s END", t, i, body.c_str());
      }
    });
  }
  for (auto &th : threads) th.join();

  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  std::map<int, int> next_line;
  for (const std::string &line : lines) {
    size_t at = line.find(" src:");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 200);
    int src = -1, t = -1, i = -1, body_at = 0;
    // %n stores how many characters were consumed and does not count in the result, hence 3. For "
    // src:3 worker: T3 L12 " body_at becomes 22, where the body starts.
    ASSERT_EQ(std::sscanf(line.c_str() + at, " src:%d worker: T%d L%d %n", &src, &t, &i, &body_at),
              3)
        << line.substr(0, 200);
    EXPECT_EQ(src, t);
    // The counter of a thread starts at 0 in the map. Together with the total of 1600 lines this
    // shows that none is lost or doubled, while lines of different threads may interleave freely.
    EXPECT_EQ(i, next_line[t]++) << "lines of one thread stay in order";
    std::string expected_tail = std::string(i % 10 == 0 ? 6000 : 40, char('a' + t)) + " END";
    EXPECT_EQ(line.substr(at + size_t(body_at)), expected_tail);
  }
}

TEST_F(DbgOutputTest, MirrorsToStdoutAfterDebugLogToStdout) {
  const std::string captured = "/tmp/dbg_stdout";
  // Text still buffered by stdio would otherwise be flushed into the capture file after the
  // switch.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The mirror writes to the descriptor and not through stdio, so the redirection has to happen at
  // descriptor level.
  dup2(fd, STDOUT_FILENO);
  close(fd);

  DbgOutput("src", 1, "fn", 6, "before mirror");
  debug_log_to_stdout(1);
  DbgOutput("src", 2, "fn", 6, "mirrored %d", 42);
  debug_log_to_stdout(0);
  DbgOutput("src", 3, "fn", 6, "after mirror");

  // Restored before the checks so that their failure messages reach the real standard output.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out = test_util::read_file(captured);
  EXPECT_EQ(out.find("before mirror"), std::string::npos);
  EXPECT_NE(out.find("src:2 fn: mirrored 42\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("after mirror"), std::string::npos);
  // The mirror is an addition: all three lines are in the log, whatever the switch said.
  EXPECT_EQ(log_lines().size(), 3u);
}

TEST_F(DbgOutputTest, ThresholdStartsFromTheEnvironment) {
  // Empty text counts as unset, "7x" fails for its trailing character, and "99999999999" exceeds
  // INT_MAX; each gives the default of 6.
  struct Case {
    const char *env;  // nullptr: unset
    int level;
  } const cases[] = {
      {nullptr, 6}, {"", 6},   {"7", 7},  {"0", 0},           {"150", 150},
      {"abc", 6},   {"-1", 6}, {"7x", 6}, {"99999999999", 6}, {"255", 255},
  };
  const char *saved = std::getenv("EM_DEBUG_LEVEL");
  // Copied because setenv and unsetenv may invalidate the pointer from getenv; afterwards the
  // pointer only tells whether the variable was set.
  const std::string saved_text = saved ? saved : "";
  for (const Case &c : cases) {
    if (c.env)
      setenv("EM_DEBUG_LEVEL", c.env, 1);
    else
      unsetenv("EM_DEBUG_LEVEL");
    // The threshold is cached after its first use, so the changed variable counts only once a
    // negative level forces a new read.
    debug_log_set_level(-1);
    EXPECT_EQ(debug_log_level(), c.level) << (c.env ? c.env : "(unset)");
  }
  if (saved)
    setenv("EM_DEBUG_LEVEL", saved_text.c_str(), 1);
  else
    unsetenv("EM_DEBUG_LEVEL");
  debug_log_set_level(-1);
}

TEST_F(DbgOutputTest, LinesAboveTheThresholdAreNeitherFormattedNorWritten) {
  // A string with no end, right before an unreadable page: formatting it
  // with %s would crash, so a dropped line must not be formatted at all.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  auto *mem = static_cast<char *>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
  std::memset(mem, 'x', page);

  const int saved = debug_log_level();
  debug_log_set_level(6);
  // The level doubles as the line number. With the threshold at 6, levels 3 and 6 are written and
  // 7 and 150 are dropped.
  for (int level : {3, 6, 7, 150}) DbgOutput("src", level, "fn", level, "level %d", level);
  EXPECT_FALSE(debug_log_enabled(7));
  EXPECT_TRUE(debug_log_enabled(6));
  DbgOutput("src", 9, "fn", 7, "%s", mem);
  // At threshold 0 even an error line (3) is dropped and only level 0 passes, which brings the
  // total to three lines.
  debug_log_set_level(0);
  DbgOutput("src", 10, "fn", 3, "%s", mem);
  DbgOutput("src", 11, "fn", 0, "level 0");
  debug_log_set_level(saved);
  munmap(mem, 2 * page);

  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" <3> src:3 fn: level 3"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" <6> src:6 fn: level 6"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" <0> src:11 fn: level 0"), std::string::npos) << lines[2];
}

TEST_F(DbgOutputTest, NeverFailsWhenTheLogCannotBeWritten) {
  // A folder where the log file should be: every write fails.
  ASSERT_EQ(mkdir(em_paths::kDebugLog, 0755), 0);
  // Set after mkdir, which could change it. Opening a folder for writing fails with another errno,
  // so EAGAIN survives only if the logger restores it.
  errno = EAGAIN;
  DbgOutput("src", 1, "fn", 3, "dropped %s", "line");
  EXPECT_EQ(errno, EAGAIN) << "errno is kept for the caller";
  // SetUp's unlink cannot remove a folder, so it has to go here for later lines to be written.
  rmdir(em_paths::kDebugLog);
}

}  // namespace
