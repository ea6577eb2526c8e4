// Digest files: naming, writing, trust, staleness, orphans and bad contents,
// through real scans of the private area roots.
#include "redundancy_health/pairmirror/catalogue/digest_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "platform/paths.h"
#include "platform/result_record.h"
#include "redundancy_health/pairmirror/catalogue/digest_cache.h"
#include "redundancy_health/pairmirror/catalogue/exchange_hooks.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/catalogue/testing/catalogue_fixture.h"
#include "redundancy_health/pairmirror/frame/stats.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "redundancy_health/pairmirror/protocol/end_exchange.h"

namespace catalogue_test {
namespace {

const std::string kA = kAreaRoots[0];
const std::string kThis = kAreaRoots[1];
constexpr const char *kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

std::string digest_of(const std::string &data_path) {
  char *p = compute_digest_path(data_path.c_str());
  std::string s = p ? p : "";
  free(p);
  return s;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t pos = 0, nl;
  while ((nl = text.find('\n', pos)) != std::string::npos) {
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (pos < text.size()) out.push_back(text.substr(pos));
  return out;
}

std::string header(const std::string &data_path) {
  struct stat st = CatalogueTest::lstat_of(data_path);
  return "Digest-V1 " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtime);
}

// The listing lines of one file, in offset order.
std::vector<std::string> lines_for(const std::vector<chunk> &all, const std::string &path) {
  std::vector<std::string> out;
  for (const chunk &c : CatalogueTest::chunks_of(all, path)) out.push_back(c.line);
  return out;
}

TEST(DigestPath, NameGetsThePrefixInTheSameDirectory) {
  struct Case {
    const char *path;
    const char *digest;  // null: the path is itself a digest file
  };
  const Case cases[] = {
      {"/a/b/file", "/a/b/.$SyncDigest$file"},
      {"/a/b/file with space", "/a/b/.$SyncDigest$file with space"},
      {"/top", "/.$SyncDigest$top"},
      {"plain", ".$SyncDigest$plain"},
      {"/a/.$SyncDigest$file", nullptr},
      {"/a/.$SyncDigest$", nullptr},
      {"/a/.$SyncDigestX", "/a/.$SyncDigest$.$SyncDigestX"},
  };
  for (const Case &c : cases) {
    char *p = compute_digest_path(c.path);
    if (c.digest == nullptr) {
      EXPECT_EQ(p, nullptr) << c.path;
    } else {
      ASSERT_NE(p, nullptr) << c.path;
      EXPECT_STREQ(p, c.digest);
    }
    free(p);
  }
}

using DigestFileTest = CatalogueTest;

TEST_F(DigestFileTest, WrittenOnlyAboveOneChunkWithOneLinePerChunk) {
  make_file(kA + "exact", 65536);
  make_file(kA + "one over", 65537);
  make_file(kA + "two chunks", 131072);
  std::vector<chunk> all = scan();
  EXPECT_EQ(failure(), "");
  EXPECT_FALSE(exists(digest_of(kA + "exact")));
  EXPECT_EQ(stats.n_digest_files_created.load(), 2u);

  for (const char *name : {"one over", "two chunks"}) {
    std::string path = kA + name;
    std::vector<std::string> lines = lines_of(read(digest_of(path)));
    std::vector<chunk> chunks = chunks_of(all, path);
    ASSERT_EQ(lines.size(), chunks.size() + 1) << name;
    EXPECT_EQ(lines[0], header(path));
    for (size_t i = 0; i < chunks.size(); i++) {
      char expect[80];
      snprintf(expect, sizeof expect, "%s %08x %08x", chunks[i].digest.c_str(), chunks[i].begin,
               chunks[i].end);
      EXPECT_EQ(lines[i + 1], expect);
    }
  }
  EXPECT_EQ(lines_of(read(digest_of(kA + "two chunks"))).back(),
            std::string(kEmptySha1) + " 00020000 00020000");
  // Digest files are never listed.
  for (const chunk &c : all) EXPECT_EQ(c.relative.find(".$SyncDigest$"), std::string::npos);
}

TEST_F(DigestFileTest, LifeCycleTrustStaleShrinkAndOrphan) {
  const std::string big = kThis + "dir/big file";
  make_file(big, 200000, 0600);
  set_mtime(big, 1700000000);
  let_file_times_age();
  const std::string digest = digest_of(big);

  // First scan: read in full, digest file written.
  std::vector<std::string> first = lines_for(scan(), big);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(bytes_scanned(), 200000);
  EXPECT_EQ(lines_of(read(digest)).at(0), "Digest-V1 200000 1700000000");

  // Rescan: every entry from the digest file, no data read.
  reset_counters();
  EXPECT_EQ(lines_for(scan(), big), first);
  EXPECT_EQ(failure(), "");
  EXPECT_EQ(bytes_scanned(), 0);
  EXPECT_EQ(files_scanned(), 0u);
  EXPECT_EQ(stats.n_digest_files_scanned.load(), 1u);
  EXPECT_EQ(stats.n_digest_chunks_scanned.load(), 4u);
  EXPECT_EQ(stats.n_digest_bytes_elided.load(), 200000);
  EXPECT_EQ(stats.n_digest_files_created.load(), 0u);

  // Touch: same size, new second: stale, read in full, rewritten.
  set_mtime(big, 1700000100);
  reset_counters();
  EXPECT_EQ(lines_for(scan(), big), first);
  EXPECT_EQ(failure(), "");
  EXPECT_EQ(bytes_scanned(), 200000);
  EXPECT_EQ(stats.n_digest_files_created.load(), 1u);
  EXPECT_NE(debug_log().find("Digest file '" + digest + "' has stale data. Ignoring"),
            std::string::npos);
  EXPECT_EQ(lines_of(read(digest)).at(0), "Digest-V1 200000 1700000100");

  // Shrunk to one chunk: the stale digest file stays, every scan reads the data.
  ASSERT_EQ(truncate(big.c_str(), 1000), 0);
  const std::string stale = read(digest);
  for (int round = 0; round < 2; round++) {
    reset_counters();
    // A read that comes a tick after the truncation may put the small file
    // in the digest cache; without it, each scan must read the data.
    digest_cache_clear();
    std::vector<std::string> lines = lines_for(scan(), big);
    EXPECT_EQ(failure(), "");
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(bytes_scanned(), 1000);
    EXPECT_EQ(read(digest), stale);
    EXPECT_NE(debug_log().find("has stale data"), std::string::npos);
  }

  // Deleted: the next scan removes the digest file as an orphan.
  ASSERT_EQ(unlink(big.c_str()), 0);
  reset_counters();
  std::vector<chunk> all = scan();
  EXPECT_EQ(failure(), "");
  EXPECT_TRUE(all.empty());
  EXPECT_FALSE(exists(digest));
  EXPECT_NE(debug_log().find("Found orphaned digest file '" + digest + "'; Deleting it."),
            std::string::npos);
}

TEST_F(DigestFileTest, DigestWrittenInTheSecondOfTheLastChangeIsNotTrusted) {
  const std::string big = kA + "racy.bin";
  make_file(big, 200000);
  set_mtime(big, 1700000000);
  std::vector<std::string> first = lines_for(scan(), big);
  ASSERT_EQ(first.size(), 4u);
  // As if the digest file had been written in the second of the data's last
  // change, and the data then changed again within that second: same size,
  // same time, other content.
  set_mtime(digest_of(big), 1700000000);
  FILE *f = fopen(big.c_str(), "r+");
  ASSERT_NE(f, nullptr);
  fputs("changed within the second", f);
  fclose(f);
  set_mtime(big, 1700000000);
  let_file_times_age();

  reset_counters();
  std::vector<std::string> second = lines_for(scan(), big);
  EXPECT_EQ(failure(), "");
  EXPECT_EQ(bytes_scanned(), 200000);
  EXPECT_NE(second, first);
  EXPECT_EQ(stats.n_digest_files_created.load(), 1u);

  // Written again in a later second than the data's time: trusted.
  reset_counters();
  EXPECT_EQ(lines_for(scan(), big), second);
  EXPECT_EQ(bytes_scanned(), 0);
  EXPECT_EQ(stats.n_digest_files_scanned.load(), 1u);
}

// A data file whose header size and time still match, but which changed
// after its digest file was taken: the change time tells.
TEST_F(DigestFileTest, ChangeAfterTheDigestFileWasTakenIsNotTrusted) {
  struct Case {
    const char *what;
    void (*change)(const std::string &big);  // keeps size and modification time
  };
  static const Case cases[] = {
      {"another file renamed over it",
       [](const std::string &big) {
         const std::string other = big + ".new";
         make_file(other, 200000, 0644, 7);
         set_mtime(other, 1700000000);
         ASSERT_EQ(rename(other.c_str(), big.c_str()), 0);
       }},
      {"rewritten, then its time set back",
       [](const std::string &big) {
         make_file(big, 200000, 0644, 8);
         set_mtime(big, 1700000000);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string big = kA + "replaced.bin";
    make_file(big, 200000, 0644, 1);
    set_mtime(big, 1700000000);
    let_file_times_age();
    const std::vector<std::string> first = lines_for(scan(), big);
    ASSERT_EQ(first.size(), 4u);
    let_file_times_age();  // the digest file is taken well before the change
    c.change(big);
    ASSERT_EQ(lines_of(read(digest_of(big))).at(0), "Digest-V1 200000 1700000000");

    reset_counters();
    const std::vector<std::string> second = lines_for(scan(), big);
    EXPECT_EQ(failure(), "");
    EXPECT_EQ(bytes_scanned(), 200000);
    EXPECT_NE(second, first);
    EXPECT_NE(debug_log().find("has stale data. Ignoring"), std::string::npos);

    // Taken again after the change: trusted.
    let_file_times_age();
    reset_counters();
    EXPECT_EQ(lines_for(scan(), big), second);
    ASSERT_EQ(unlink(big.c_str()), 0);
  }
}

// Rewrites line `index` (0 is the header) of a digest file, or drops it.
void edit_line(const std::string &digest, size_t index, const char *replacement) {
  std::vector<std::string> lines = lines_of(CatalogueTest::read(digest));
  ASSERT_LT(index, lines.size());
  if (replacement) {
    lines[index] = replacement;
  } else {
    lines.erase(lines.begin() + long(index));
  }
  std::string text;
  for (const std::string &l : lines) text += l + "\n";
  FILE *f = fopen(digest.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
}

TEST_F(DigestFileTest, ModificationTimeAfter2038IsWrittenAndTrusted) {
  // Past the 32-bit time_t limit (2038-01-19): the digest file must carry
  // the full 64-bit time and match it again on the next scan, on every
  // build (the armhf build uses a 64-bit time_t).
  constexpr time_t k2040 = time_t(2208988800LL);  // 2040-01-01T00:00:00Z
  const std::string big = kA + "future.bin";
  make_file(big, 140000);
  set_mtime(big, k2040);
  ASSERT_EQ((long long)lstat_of(big).st_mtime, 2208988800LL);
  let_file_times_age();
  const std::vector<std::string> first = lines_for(scan(), big);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(lines_of(read(digest_of(big))).at(0), "Digest-V1 140000 2208988800");

  reset_counters();
  EXPECT_EQ(lines_for(scan(), big), first);
  EXPECT_EQ(failure(), "");
  EXPECT_EQ(bytes_scanned(), 0);
  EXPECT_EQ(stats.n_digest_files_scanned.load(), 1u);

  set_mtime(big, k2040 + 1);
  reset_counters();
  EXPECT_EQ(lines_for(scan(), big), first);
  EXPECT_EQ(bytes_scanned(), 140000);
  EXPECT_EQ(lines_of(read(digest_of(big))).at(0), "Digest-V1 140000 2208988801");
}

TEST_F(DigestFileTest, BadContentsAreReportedAndTheFileReadInFull) {
  const std::string big = kA + "big";
  const std::string digest = digest_of(big);
  const std::string long_line(300, 'a');
  struct Case {
    const char *what;
    size_t line;                 // line to change (0: header)
    const char *replacement;     // null: drop the line
    const char *message;         // failure recorded
    size_t entries_from_digest;  // chunk entries taken before the fault
  };
  const Case cases[] = {
      {"malformed second chunk line", 2, "not a digest line", "Invalid digest file contents", 1},
      {"line longer than the buffer", 2, long_line.c_str(), "Invalid digest file contents", 1},
      {"chunks cut short", 3, nullptr, "Invalid digest file contents", 2},
      {"offsets out of order", 1, "0000000000000000000000000000000000000000 00000010 00010010",
       "Invalid digest file contents", 0},
      {"bad header", 0, "Digest-V1 nonsense", "Invalid digest file header in", 0},
      {"empty file", 0, nullptr, "Could not read digest file (Success) '", 0},
  };
  make_file(big, 140000);
  set_mtime(big, 1700000000);  // changed well before its digest file is written
  let_file_times_age();
  const std::vector<std::string> truth = lines_for(scan(), big);
  ASSERT_EQ(truth.size(), 3u);
  const std::string good = read(digest);

  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "empty file") {
      FILE *f = fopen(digest.c_str(), "w");
      fclose(f);
    } else {
      edit_line(digest, c.line, c.replacement);
    }
    reset_counters();
    std::vector<chunk> all = scan();
    EXPECT_EQ(failure().rfind(c.message, 0), 0u) << failure();
    // Entries read before the fault stay; the data file is then read in full.
    EXPECT_EQ(chunks_of(all, big).size(), c.entries_from_digest + 3);
    EXPECT_EQ(stats.n_digest_chunks_scanned.load(), c.entries_from_digest);
    EXPECT_EQ(bytes_scanned(), 140000);
    // ... which rewrites the digest file: the next scan trusts it again.
    EXPECT_EQ(read(digest), good);
    reset_counters();
    EXPECT_EQ(lines_for(scan(), big), truth);
    EXPECT_EQ(failure(), "");
    EXPECT_EQ(bytes_scanned(), 0);
  }
}

TEST_F(DigestFileTest, UnreadableLargeFileLeavesNoDigestFile) {
  // Read as an unprivileged user: root could read a file of mode 0000.
  const std::string dir = kA + "open dir/";
  mkdirs(dir);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  make_file(dir + "secret", 100000, 0000);
  // The debug log must stay writable for the unprivileged moment.
  int log_fd = open(em_paths::kDebugLog, O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(log_fd, 0);
  ASSERT_EQ(fchmod(log_fd, 0666), 0);
  close(log_fd);
  ASSERT_EQ(setfsuid(65534), 0);
  std::vector<chunk> all = scan();
  setfsuid(0);
  EXPECT_EQ(failure(), "could not open file (Permission denied): " + dir + "secret");
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(stats.n_digest_files_created.load(), 1u);  // begun, then removed
  EXPECT_FALSE(exists(digest_of(dir + "secret")));
  EXPECT_NE(debug_log().find("Error occurred updating digest file '" + digest_of(dir + "secret") +
                             "'; removing it: Permission denied"),
            std::string::npos);
}

TEST_F(DigestFileTest, NamesWithTheDigestPrefixAreDigestFiles) {
  make_file(kA + ".$SyncDigest$lonely", 10);
  make_file(kA + "kept", 10);
  set_mtime(kA + "kept", 1700000000);
  let_file_times_age();                     // the digest file comes well after the data's change
  make_file(kA + ".$SyncDigest$kept", 10);  // not a digest file's contents
  std::vector<chunk> all = scan();
  EXPECT_EQ(files_in(all), (std::map<std::string, int>{{kA + "kept", 1}}));
  EXPECT_FALSE(exists(kA + ".$SyncDigest$lonely"));
  EXPECT_TRUE(exists(kA + ".$SyncDigest$kept"));
  EXPECT_EQ(failure(), "Invalid digest file header in '" + kA + ".$SyncDigest$kept'");
}

TEST_F(DigestFileTest, TrustedDigestFileHidesTheFailScanInjection) {
  const std::string big = kA + "big";
  make_file(big, 100000);
  set_mtime(big, 1700000000);
  let_file_times_age();
  const std::vector<std::string> truth = lines_for(scan(), big);
  set_fail_scan_path(big);
  reset_counters();
  EXPECT_EQ(lines_for(scan(), big), truth);
  EXPECT_EQ(failure(), "");

  // Once the digest file is stale the injection bites, and the digest
  // file begun for the full read is removed again.
  set_mtime(big, 1600000000);
  reset_counters();
  EXPECT_TRUE(lines_for(scan(), big).empty());
  EXPECT_EQ(failure(), "could not open file (Numerical argument out of domain): " + big);
  EXPECT_FALSE(exists(digest_of(big)));
}

TEST_F(DigestFileTest, FailedDigestWriteRemovesTheDigestFile) {
  // A tiny file system: the data fits, the digest file's first page does not.
  const std::string dir = kA + "full/";
  mkdirs(dir);
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=160k"), 0);
  make_file(dir + "big", 150000);
  FILE *filler = fopen((dir + "filler").c_str(), "w");
  ASSERT_NE(filler, nullptr);
  while (fputc('x', filler) != EOF) {
  }
  fclose(filler);

  std::vector<chunk> all = scan();
  EXPECT_EQ(failure(), "");  // not a failure of the scan
  EXPECT_EQ(chunks_of(all, dir + "big").size(), 3u);
  EXPECT_FALSE(exists(digest_of(dir + "big")));
  EXPECT_NE(debug_log().find("Error occurred updating digest file '" + digest_of(dir + "big") +
                             "'; removing it: No space left on device"),
            std::string::npos);
  ASSERT_EQ(umount(dir.c_str()), 0);
}

std::string g_ended_reason;
uint32_t g_ended_flags;

// Stands in for the state machine's end_exchange_full.
void note_end_exchange(sync_context *, uint32_t flags, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char buf[256];
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  g_ended_reason = buf;
  g_ended_flags = flags;
}

TEST_F(DigestFileTest, BadDigestFileThatCannotBeRemovedEndsTheExchange) {
  // A sticky directory: the unprivileged scan may rewrite root's digest file
  // (mode 0666) but not remove it.
  const std::string dir = kA + "sticky/";
  const std::string big = dir + "big";
  const std::string digest = digest_of(big);
  mkdirs(dir);
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  make_file(big, 100000);
  FILE *f = fopen(digest.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("Digest-V1 1 1\n", f);  // stale
  fclose(f);
  ASSERT_EQ(chmod(digest.c_str(), 0666), 0);
  int log_fd = open(em_paths::kDebugLog, O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(log_fd, 0);
  ASSERT_EQ(fchmod(log_fd, 0666), 0);
  close(log_fd);
  set_fail_scan_path(big);  // the data file cannot be read: the digest file must go

  ASSERT_EQ(setfsuid(65534), 0);
  scan();
  setfsuid(0);
  const std::string reason = "Corrupt digest file '" + digest + "' can't be removed.";
  EXPECT_EQ(failure(), reason);
  EXPECT_EQ(g_context.cpg_result.success, 0);
  EXPECT_NE(debug_log().find("Error occurred removing bad digest file '" + digest +
                             "': Operation not permitted"),
            std::string::npos);

  // The state machine's end of the exchange, once installed, gets the call.
  g_catalogue_end_exchange = note_end_exchange;
  reset_counters();
  ASSERT_EQ(setfsuid(65534), 0);
  scan();
  setfsuid(0);
  g_catalogue_end_exchange = end_exchange_full;
  EXPECT_EQ(g_ended_reason, reason);
  EXPECT_EQ(g_ended_flags, RESULT_FILE_ERROR | RESULT_LOCAL_ERROR);
}

}  // namespace
}  // namespace catalogue_test
