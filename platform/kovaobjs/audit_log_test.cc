// The audit log, on the real storage folder of a private sandbox:
// ordering, line form, generations, truncation, a full queue, restarts and
// refusals.
#include "platform/kovaobjs/audit_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kovaobjs/kovaobjs.h"
#include "platform/paths.h"
#include "testing/test_util.h"

namespace {

const std::string kDir = em_paths::kStorageDir;
const std::string kLog = kDir + "/audit.log";

std::vector<std::string> lines_of(const std::string &path) {
  std::vector<std::string> out;
  std::istringstream in(test_util::read_file(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The entry text of a line "<time> <text>".
std::string text_of(const std::string &line) { return line.substr(line.find(' ') + 1); }

bool exists(const std::string &path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

class AuditLog : public ::testing::Test {
 protected:
  void SetUp() override { test_util::run("rm -rf " + kDir); }
  void TearDown() override {
    // A test that failed while the thread is held in open() of a FIFO
    // releases it, so the join below cannot hang.
    struct stat st{};
    const int fd = lstat(kLog.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)
                       ? open(kLog.c_str(), O_RDONLY | O_NONBLOCK)
                       : -1;
    stopLogThread(&ctx_);
    if (fd >= 0) close(fd);
  }
  audit_log_context ctx_{};
};

TEST_F(AuditLog, EntriesAreLinesInOrder) {
  ASSERT_EQ(initLogThread(&ctx_, "audit.log", 2, 4096, 4, 2048), 0);
  ASSERT_EQ(addEntryToLog(&ctx_, "{\"EventId\":\"9-1\"}"), 0);
  ASSERT_EQ(addEntryToLog(&ctx_, "two\nlines\r\tand\x7f"), 0);
  ASSERT_EQ(addEntryToLog(&ctx_, ""), 0);
  flushLog(&ctx_);
  const auto lines = lines_of(kLog);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(test_util::is_utc_timestamp(lines[0].substr(0, lines[0].find(' ')))) << lines[0];
  EXPECT_EQ(text_of(lines[0]), "{\"EventId\":\"9-1\"}");
  EXPECT_EQ(text_of(lines[1]), "two lines  and ");
  EXPECT_EQ(text_of(lines[2]), "");
  struct stat st{};
  ASSERT_EQ(stat(kLog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A restart appends to the same file.
  stopLogThread(&ctx_);
  EXPECT_EQ(addEntryToLog(&ctx_, "late"), AUDIT_LOG_ERR_NOT_RUNNING);
  ASSERT_EQ(initLogThread(&ctx_, "audit.log", 2, 4096, 4, 2048), 0);
  ASSERT_EQ(addEntryToLog(&ctx_, "after restart"), 0);
  stopLogThread(&ctx_);
  const auto again = lines_of(kLog);
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(text_of(again[3]), "after restart");
  EXPECT_EQ(ctx_.written, 4u);
}

TEST_F(AuditLog, GenerationsKeepTheNewestEntriesWithinTheLimit) {
  // 1 KiB files, two older generations; 100 entries of about 50 bytes.
  ASSERT_EQ(initLogThread(&ctx_, "audit.log", 2, 1, 4, 2048), 0);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(addEntryToLog(&ctx_, ("entry " + std::to_string(i) + " xxxxxxxxxx").c_str()), 0);
    if (i % 7 == 0) flushLog(&ctx_);  // several batches as well as single lines
  }
  stopLogThread(&ctx_);
  EXPECT_FALSE(exists(kLog + ".3"));
  std::vector<std::string> all;
  for (const std::string &f : {kLog + ".2", kLog + ".1", kLog}) {
    ASSERT_TRUE(exists(f)) << f;
    struct stat st{};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 1024) << f;
    for (const std::string &l : lines_of(f)) all.push_back(text_of(l));
  }
  // Oldest first, consecutive, ending with the last entry.
  ASSERT_FALSE(all.empty());
  const int first = std::stoi(all[0].substr(6));
  for (size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(all[i], "entry " + std::to_string(first + int(i)) + " xxxxxxxxxx");
  EXPECT_EQ(first + int(all.size()), 100);
  EXPECT_GT(first, 0);
}

TEST_F(AuditLog, LongEntriesAreCutAtTheEntryLimit) {
  ASSERT_EQ(initLogThread(&ctx_, "audit.log", 2, 4096, 1, 2048), 0);
  std::string text(1023, 'a');
  text += "\xc3\xa9";  // a 2-byte character across the 1024-byte limit
  text += std::string(2000, 'b');
  ASSERT_EQ(addEntryToLog(&ctx_, text.c_str()), 0);
  ASSERT_EQ(addEntryToLog(&ctx_, std::string(1024, 'c').c_str()), 0);
  flushLog(&ctx_);
  const auto lines = lines_of(kLog);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text_of(lines[0]), std::string(1023, 'a') + " [truncated]");
  EXPECT_EQ(text_of(lines[1]), std::string(1024, 'c'));
  EXPECT_EQ(ctx_.truncated, 1u);
}

// The thread is held in open() of a FIFO at the item's path (no reader), so
// the queue fills without any timing assumption.
TEST_F(AuditLog, FullQueueDropsAndCountsWithoutBlocking) {
  ASSERT_EQ(mkdir(kDir.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(kLog.c_str(), 0600), 0);
  ASSERT_EQ(initLogThread(&ctx_, "audit.log", 2, 4096, 4, 3), 0);
  ASSERT_EQ(addEntryToLog(&ctx_, "e0"), 0);
  ASSERT_TRUE(test_util::wait_for([&] {
    pthread_mutex_lock(&ctx_.mutex);
    const bool held = ctx_.busy && ctx_.queue.empty();
    pthread_mutex_unlock(&ctx_.mutex);
    return held;
  }));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(addEntryToLog(&ctx_, ("e" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(addEntryToLog(&ctx_, "e4"), AUDIT_LOG_ERR_QUEUE_FULL);
  EXPECT_EQ(addEntryToLog(&ctx_, "e5"), AUDIT_LOG_ERR_QUEUE_FULL);
  EXPECT_EQ(ctx_.dropped, 2u);

  // Let the thread go: read everything it writes until it stops.
  const int fd = open(kLog.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  stopLogThread(&ctx_);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(fd);
  std::istringstream in(got);
  std::vector<std::string> texts;
  for (std::string l; std::getline(in, l);) texts.push_back(text_of(l));
  EXPECT_EQ(texts, (std::vector<std::string>{"e0", "e1", "e2", "e3"}));
}

TEST_F(AuditLog, SymlinkAtTheItemIsNotFollowed) {
  ASSERT_EQ(mkdir(kDir.c_str(), 0700), 0);
  test_util::write_file("/tmp/target", "keep\n");
  ASSERT_EQ(symlink("/tmp/target", kLog.c_str()), 0);
  ASSERT_EQ(initLogThread(&ctx_, "audit.log", 2, 4096, 4, 2048), 0);
  ASSERT_EQ(addEntryToLog(&ctx_, "x"), 0);
  flushLog(&ctx_);
  EXPECT_EQ(ctx_.write_errors, 1u);
  EXPECT_EQ(test_util::read_file("/tmp/target"), "keep\n");
}

TEST_F(AuditLog, RefusesBadArgumentsAndSecondStart) {
  EXPECT_EQ(addEntryToLog(&ctx_, "x"), AUDIT_LOG_ERR_NOT_RUNNING);
  EXPECT_EQ(addEntryToLog(nullptr, "x"), AUDIT_LOG_ERR_INVALID);
  EXPECT_EQ(addEntryToLog(&ctx_, nullptr), AUDIT_LOG_ERR_INVALID);
  struct Case {
    const char *name;
    int gens, file_kib, entry_kib, queued;
  } bad[] = {{nullptr, 2, 4096, 4, 2048}, {"../x", 2, 4096, 4, 2048}, {"a/b", 2, 4096, 4, 2048},
             {"audit.log", -1, 4096, 4, 2048}, {"audit.log", 2, 0, 4, 2048},
             {"audit.log", 2, 4096, 0, 2048}, {"audit.log", 2, 4096, 4, 0}};
  for (const Case &c : bad)
    EXPECT_EQ(initLogThread(&ctx_, c.name, c.gens, c.file_kib, c.entry_kib, c.queued),
              AUDIT_LOG_ERR_ARGUMENT)
        << (c.name ? c.name : "null");
  ASSERT_EQ(initLogThread(&ctx_, "audit.log", 2, 4096, 4, 2048), 0);
  EXPECT_EQ(initLogThread(&ctx_, "audit.log", 2, 4096, 4, 2048), AUDIT_LOG_ERR_ARGUMENT);
}

TEST_F(AuditLog, EventSummaryGoesToTheDebugLog) {
  json_object *event = create_overrun_event(5, "9o-1");
  EXPECT_EQ(_AuditLogKovaEvent(event), 0);
  json_object_free(event);
  EXPECT_EQ(_AuditLogKovaEvent(nullptr), -1);
  const std::string log = test_util::read_file(em_paths::kDebugLog);
  EXPECT_NE(log.find("platform/kovaobjs"), std::string::npos) << log;
  EXPECT_NE(log.find("Audit: EventId=9o-1 EventType=4 Severity=Warning "
                     "OriginOfCondition=/rest/v1/EventService/EventSubscriptions/5"),
            std::string::npos)
      << log;
}

}  // namespace
