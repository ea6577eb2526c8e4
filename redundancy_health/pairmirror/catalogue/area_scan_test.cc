// The area scan against real files in the private area roots.
#include "redundancy_health/pairmirror/catalogue/area_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "redundancy_health/pairmirror/catalogue/digest_cache.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/catalogue/testing/catalogue_fixture.h"
#include "redundancy_health/pairmirror/frame/stats.h"
#include "testing/test_util.h"

namespace catalogue_test {
namespace {

// Indexed by area number, which is not the scan order: area 3 is scanned second, between areas 0
// and 1. The letter of areas 1 and 2 depends on the listing kind, so tests name the roots and not
// the letters.
const std::string kA = kAreaRoots[0];
const std::string kThis = kAreaRoots[1];
const std::string kOther = kAreaRoots[2];
const std::string kVolatile = kAreaRoots[3];
constexpr const char *kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// SHA-1 of bytes [begin, end) of `path`, computed by a tool outside our code.
std::string outside_sha1(const std::string &path, uint32_t begin, uint32_t end) {
  // `tail -c +N` counts from 1, hence begin + 1: bytes [65536, 131072) become `tail -c +65537 |
  // head -c 65536`. With begin at the end of the file nothing is piped, which gives the digest of
  // empty input. The quotes let paths contain spaces, but a path with an apostrophe would break
  // the command.
  std::string out;
  std::string cmd = "tail -c +" + std::to_string(begin + 1) + " '" + path + "' | head -c " +
                    std::to_string(end - begin) + " | openssl dgst -sha1 -r";
  EXPECT_EQ(test_util::run(cmd, &out), 0) << cmd;
  // With -r the digest comes first on the line; its 40 hex digits are all that is kept.
  return out.substr(0, 40);
}

using AreaScanTest = CatalogueTest;

TEST_F(AreaScanTest, EveryChunkDigestMatchesAnOutsideTool) {
  struct File {
    std::string path;
    size_t size;
    int mode;
  };
  // Sizes sit on both sides of the chunk boundary, where a wrong count or end offset would show.
  // Of the modes only 0600 counts as private here; 0644 and 0664 must both be listed as not
  // private.
  const File files[] = {
      {kA + "empty", 0, 0644},
      {kA + "one byte", 1, 0644},
      {kA + "sub/dir/just under", 65535, 0664},
      {kThis + "exactly one chunk", 65536, 0600},
      {kThis + ".hidden one over", 65537, 0644},
      {kOther + "deep/two chunks", 131072, 0664},
      {kVolatile + "several MiB", 3 * 1048576 + 12345, 0600},
  };
  unsigned seed = 1;
  for (const File &f : files) make_file(f.path, f.size, f.mode, seed++);

  std::vector<chunk> all = scan();
  EXPECT_EQ(failure(), "");
  ASSERT_EQ(files_in(all).size(), std::size(files));

  for (const File &f : files) {
    SCOPED_TRACE(f.path);
    std::vector<chunk> chunks = chunks_of(all, f.path);
    // The division rounds down and one is added, so 65,535 bytes give 1 chunk, 65,536 and 65,537
    // give 2, 131,072 give 3 and the file of several MiB gives 48 + 1 = 49. An empty file still
    // has one entry.
    ASSERT_EQ(chunks.size(), f.size / 65536 + 1);
    // Carries the end of the previous chunk, so a gap, an overlap or chunks out of order fail at
    // the next begin, and the check after the loop shows that the last chunk reaches the end of
    // the file.
    uint32_t offset = 0;
    for (const chunk &c : chunks) {
      EXPECT_EQ(c.begin, offset);
      EXPECT_EQ(c.end - c.begin, std::min<size_t>(65536, f.size - offset));
      EXPECT_EQ(c.file_size, f.size);
      EXPECT_EQ(c.is_private, f.mode == 0600);
      EXPECT_EQ(c.digest, outside_sha1(f.path, c.begin, c.end));
      // The transmitted line has fixed columns: the area letter at 0, the digest at 2 to 41, the
      // privacy flag at 61 and the relative name from 63 to the end.
      EXPECT_EQ(c.line.substr(2, 40), c.digest);
      EXPECT_EQ(c.line[61], f.mode == 0600 ? 'P' : 'G');
      EXPECT_EQ(c.line.substr(63), c.relative);
      offset = c.end;
    }
    EXPECT_EQ(offset, f.size);
    // Exact multiples of the chunk size end in an empty chunk.
    if (f.size % 65536 == 0) {
      EXPECT_EQ(chunks.back().digest, kEmptySha1);
    }
  }
  uint64_t total = 0;
  for (const File &f : files) total += f.size;
  EXPECT_EQ(files_scanned(), std::size(files));
  EXPECT_EQ(stats.n_filesys_chunks_scanned.load(), all.size());
  // The file of exactly 65,536 bytes has two chunks but gets no digest file, because the limit is
  // on size and not on the number of chunks.
  EXPECT_EQ(stats.n_digest_files_created.load(), 3u);  // the files above 65,536 bytes
  EXPECT_EQ(uint64_t(bytes_scanned()), total);
}

TEST_F(AreaScanTest, LettersAndOrderFollowTheListingKind) {
  make_file(kA + "a", 10);
  make_file(kThis + "t", 10);
  make_file(kOther + "o", 10);
  make_file(kVolatile + "v", 10);
  // Only the letters of areas 1 and 2 swap between the two passes. The list is built by pushing at
  // the head, so it reads 2, 1, 3, 0: Q, P, V, A for the peer and P, Q, V, A for the comparison.
  for (bool for_comparison : {false, true}) {
    std::vector<chunk> all = scan(for_comparison);
    ASSERT_EQ(all.size(), 4u);
    // Newest first: areas were scanned 0, 3, 1, 2.
    std::string letters;
    for (const chunk &c : all) letters += c.line[0];
    EXPECT_EQ(letters, for_comparison ? "PQVA" : "QPVA");
    // The numeric area stays the same in both passes, whatever letter the line carries.
    EXPECT_EQ(all[0].area, 2u);
    EXPECT_EQ(all[3].area, 0u);
  }
}

TEST_F(AreaScanTest, SkipsTempFilesLinksAndSpecialFiles) {
  make_file(kA + "kept", 5);
  make_file(kA + "TempUpdate_x", 5);
  make_file(kA + "sub/TempUpdate_y", 5);
  // The prefix on a directory hides everything below it, although the file inside has an ordinary
  // name.
  make_file(kA + "sub/TempUpdate_dir/inside", 5);
  make_file(kA + "sub/aTempUpdate_b", 5);  // contains the prefix elsewhere: scanned
  make_file(kThis + "target dir/file", 5);
  // Both links point at things that are listed in their own right, so following either would add a
  // second path to the result and fail the exact comparison below.
  ASSERT_EQ(symlink((kA + "kept").c_str(), (kA + "link to file").c_str()), 0);
  ASSERT_EQ(symlink((kThis + "target dir").c_str(), (kA + "link to dir").c_str()), 0);
  // A FIFO must be passed over by its type: a plain blocking open for reading would wait for a
  // writer and hang the scan.
  ASSERT_EQ(mkfifo((kA + "fifo").c_str(), 0644), 0);

  std::map<std::string, int> files = files_in(scan());
  EXPECT_EQ(failure(), "");
  std::map<std::string, int> expected = {
      {kA + "kept", 1}, {kA + "sub/aTempUpdate_b", 1}, {kThis + "target dir/file", 1}};
  EXPECT_EQ(files, expected);
}

TEST_F(AreaScanTest, DirectoryTooDeepIsReportedAndSiblingsStillListed) {
  std::string dir = kA;
  // The root has depth 0, so d16 lies at the limit and is still read, while d17 is one level too
  // deep and f17 must be missing.
  for (int level = 1; level <= 17; level++) {
    dir += "d" + std::to_string(level) + "/";
    make_file(dir + "f" + std::to_string(level), 3);
  }
  make_file(kA + "sibling", 3);
  make_file(kVolatile + "other area", 3);

  std::map<std::string, int> files = files_in(scan());
  // The message names the directory without its trailing slash.
  std::string level17 = dir.substr(0, dir.size() - 1);
  // The reason is cut to the record's 115 characters; the log has it whole.
  const std::string message = "maximum directory depth exceeded in '" + level17 + "'";
  EXPECT_EQ(failure(), message.substr(0, 115));
  EXPECT_NE(debug_log().find(message), std::string::npos);
  // f1 to f16, plus the sibling in the same area and the file in an area scanned later. That later
  // area has no failure of its own, so the depth message is still the one left in the record.
  EXPECT_EQ(files.size(), 16u + 2u);
  EXPECT_EQ(files.count(dir + "f17"), 0u);
  EXPECT_EQ(files.count(level17.substr(0, level17.rfind('/') + 1) + "f16"), 1u);
  EXPECT_EQ(files.count(kA + "sibling"), 1u);
  EXPECT_EQ(files.count(kVolatile + "other area"), 1u);
}

TEST_F(AreaScanTest, MissingAreaRootIsReportedAndOtherAreasScanned) {
  std::filesystem::remove_all(kOther);  // scanned last, so its failure is left
  make_file(kA + "a", 1);
  make_file(kThis + "t", 1);
  std::map<std::string, int> files = files_in(scan());
  EXPECT_EQ(failure(), "could not open directory (No such file or directory): " + kOther);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_NE(debug_log().find("could not open directory (No such file or directory): " + kOther),
            std::string::npos);
}

TEST_F(AreaScanTest, FailScanInjectionFailsTheFile) {
  make_file(kThis + "victim", 100);
  make_file(kThis + "bystander", 100);
  set_fail_scan_path(kThis + "victim");
  std::map<std::string, int> files = files_in(scan());
  // The text in brackets is strerror's wording for EDOM, which an ordinary open does not return,
  // so the message can be told from a real failure to open.
  EXPECT_EQ(failure(),
            "could not open file (Numerical argument out of domain): " + kThis + "victim");
  EXPECT_EQ(files.count(kThis + "victim"), 0u);
  EXPECT_EQ(files.count(kThis + "bystander"), 1u);
}

TEST_F(AreaScanTest, SmallFilesComeFromTheDigestCacheUntilTheyChange) {
  make_file(kThis + "small", 100, 0644, 1);
  make_file(kThis + "exactly one chunk", 65536, 0600, 2);
  // Without this wait the files' change times would lie within the timestamp granularity of the
  // read, the cache would refuse the entries, and the second scan would read both files again.
  let_file_times_age();
  std::vector<chunk> first = scan();
  EXPECT_EQ(bytes_scanned(), 100 + 65536);

  reset_counters();
  std::vector<chunk> again = scan();
  EXPECT_EQ(failure(), "");
  EXPECT_EQ(bytes_scanned(), 0) << "nothing was read: the small files came from the cache";
  EXPECT_EQ(files_scanned(), 0u);
  ASSERT_EQ(again.size(), first.size());
  // Equal lines at equal positions show that a cached file yields the same entries as a read one,
  // including the empty second chunk of the 65,536-byte file, which the cache does not store.
  for (size_t i = 0; i < first.size(); i++) EXPECT_EQ(again[i].line, first[i].line);

  // Same size and modification time, other content: the change time moves.
  struct stat before = lstat_of(kThis + "small");
  make_file(kThis + "small", 100, 0644, 4);
  set_mtime(kThis + "small", before.st_mtim.tv_sec);
  reset_counters();
  std::vector<chunk> changed = chunks_of(scan(), kThis + "small");
  // Only the rewritten file is read; the other one, 65,536 bytes long, still comes from the cache.
  EXPECT_EQ(bytes_scanned(), 100);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].digest, outside_sha1(kThis + "small", 0, 100));

  // A deleted file's entry goes with the scan that no longer sees it.
  std::filesystem::remove(kThis + "exactly one chunk");
  scan();
  EXPECT_EQ(digest_cache_size(), 1u);
}

TEST_F(AreaScanTest, AFileChangedRightAfterItsReadIsReadAgain) {
  // Taken in the tick of the file's last change: never trusted, however
  // often it is scanned, until the entry is taken again later.
  make_file(kThis + "racy", 100, 0644, 1);
  // Normally runs within the granularity of the write, at least 10 ms, so no entry is kept. On a
  // slower run an entry may be kept, but the second write then moves the change time and the
  // lookup refuses it.
  scan();
  make_file(kThis + "racy", 100, 0644, 2);
  reset_counters();
  std::vector<chunk> chunks = chunks_of(scan(), kThis + "racy");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].digest, outside_sha1(kThis + "racy", 0, 100));
  EXPECT_EQ(bytes_scanned(), 100);
}

// The trust rule on status records made up for the purpose.
TEST(DigestCacheRule, TrustsOnlyAnUnchangedFileOlderThanItsEntryByMoreThanATick) {
  constexpr int64_t kSec = 1'000'000'000;
  auto make_stat = [](int64_t ctime_ns, int64_t mtime_ns) {
    struct stat st {};
    st.st_dev = 7;
    st.st_ino = 42;
    st.st_size = 100;
    st.st_mode = S_IFREG | 0644;
    st.st_ctim = {time_t(ctime_ns / kSec), long(ctime_ns % kSec)};
    st.st_mtim = {time_t(mtime_ns / kSec), long(mtime_ns % kSec)};
    return st;
  };
  // The nanoseconds are not zero, so the granularity comes from the coarse clock and not from the
  // two-second rule for whole-second times.
  const int64_t ctime = 1'700'000'000 * kSec + 123'456'789;
  const int64_t tick = timestamp_granularity_ns(make_stat(ctime, ctime));
  ASSERT_GE(tick, 10'000'000);
  const int64_t whole = 1'700'000'000 * kSec;  // a file system of whole seconds
  ASSERT_EQ(timestamp_granularity_ns(make_stat(whole, whole)), 2 * kSec);

  // Each case stores one entry and looks it up once. The age limit is strict: an entry taken at
  // ctime + tick is refused and one taken a nanosecond later is trusted. For whole seconds the
  // limit is 2 s, so 1.5 s fails and 3 s passes.
  struct Case {
    const char *what;
    int64_t stored_ctime, taken;
    void (*change)(struct stat *);  // applied to the status of the lookup
    bool trusted;
  } const cases[] = {
      {"older by more than a tick", ctime, ctime + tick + 1, nullptr, true},
      {"older by exactly a tick", ctime, ctime + tick, nullptr, false},
      {"changed in the tick of the read", ctime, ctime + tick / 2, nullptr, false},
      {"clock went back", ctime, ctime - kSec, nullptr, false},
      {"whole seconds, 1.5 s old", whole, whole + kSec + kSec / 2, nullptr, false},
      {"whole seconds, 3 s old", whole, whole + 3 * kSec, nullptr, true},
      {"other size", ctime, ctime + kSec, [](struct stat *st) { st->st_size = 99; }, false},
      {"other mtime", ctime, ctime + kSec, [](struct stat *st) { st->st_mtim.tv_nsec++; }, false},
      {"other ctime", ctime, ctime + kSec, [](struct stat *st) { st->st_ctim.tv_nsec++; }, false},
      {"other inode", ctime, ctime + kSec, [](struct stat *st) { st->st_ino++; }, false},
      {"other device", ctime, ctime + kSec, [](struct stat *st) { st->st_dev++; }, false},
      {"too large", ctime, ctime + kSec, [](struct stat *st) { st->st_size = 65537; }, false},
  };
  const uint8_t sha1[kSha1Size] = {1, 2, 3};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    digest_cache_clear();
    // The modification time is a whole second earlier, which keeps the nanoseconds of the change
    // time: the whole-second cases need both to be zero.
    struct stat st = make_stat(c.stored_ctime, c.stored_ctime - kSec);
    digest_cache_store(st, c.taken, sha1);
    if (c.change) c.change(&st);
    uint8_t out[kSha1Size] = {};
    EXPECT_EQ(digest_cache_lookup(st, out), c.trusted);
    if (c.trusted) {
      EXPECT_EQ(std::memcmp(out, sha1, kSha1Size), 0);
    }
  }
  digest_cache_clear();
}

// Many files, so that the table grows, entries collide and some are
// dropped from the middle of a run of neighbours.
TEST(DigestCacheTable, EveryFileKeepsItsOwnEntryThroughGrowthAndRemoval) {
  constexpr int64_t kSec = 1'000'000'000;
  constexpr int kFiles = 3000;
  const int64_t ctime = 1'700'000'000 * kSec + 1;
  auto file = [&](int i) {
    struct stat st {};
    // Files 0, 1 and 2 share inode 100 on devices 1, 2 and 3, and file 3 is inode 101 on device 1.
    // Each pair is unique, but a table that compared inodes alone would mix them up.
    st.st_dev = 1 + i % 3;  // the same inode numbers on several devices
    st.st_ino = 100 + i / 3;
    st.st_size = i % 1000;
    st.st_mode = S_IFREG | 0644;
    st.st_ctim = {time_t(ctime / kSec), long(ctime % kSec)};
    st.st_mtim = st.st_ctim;
    return st;
  };
  auto digest_of = [](int i, uint8_t out[kSha1Size]) {
    std::memset(out, 0, kSha1Size);
    // The file's index is its digest, so a lookup that lands on another file's entry is noticed
    // and not just a missing one.
    std::memcpy(out, &i, sizeof i);
  };
  auto holds = [&](int i) {
    uint8_t want[kSha1Size], got[kSha1Size] = {};
    digest_of(i, want);
    struct stat st = file(i);
    // A successful lookup also marks the entry as used by the current scan; the last part of this
    // test depends on that.
    return digest_cache_lookup(st, got) && std::memcmp(got, want, kSha1Size) == 0;
  };
  digest_cache_clear();
  digest_cache_begin_scan();
  // The table starts with 64 slots and doubles when it would be more than 4/5 full. 3000 entries
  // need at least 3750 slots, so it ends at 4096 after six rebuilds.
  for (int i = 0; i < kFiles; i++) {
    uint8_t sha1[kSha1Size];
    digest_of(i, sha1);
    digest_cache_store(file(i), ctime + kSec, sha1);
  }
  digest_cache_end_scan();
  ASSERT_EQ(digest_cache_size(), size_t(kFiles));
  for (int i = 0; i < kFiles; i++) ASSERT_TRUE(holds(i)) << i;

  // A racy read of every fifth file drops its entry; the others stay.
  for (int i = 0; i < kFiles; i += 5) {
    uint8_t sha1[kSha1Size];
    digest_of(i, sha1);
    // Taken at the change time itself, so the store counts as racy and erases the entry. Later
    // entries of the same probe run must then move back, or the lookups below would stop at the
    // freed slot.
    digest_cache_store(file(i), ctime, sha1);
  }
  EXPECT_EQ(digest_cache_size(), size_t(kFiles - kFiles / 5));
  for (int i = 0; i < kFiles; i++) ASSERT_EQ(holds(i), i % 5 != 0) << i;

  // A scan that looks up only the odd files keeps only them.
  digest_cache_begin_scan();
  // Called only to mark entries as used; the results are ignored. Odd multiples of 5 have no entry
  // any more, and a failed lookup does not create one.
  for (int i = 1; i < kFiles; i += 2) holds(i);
  digest_cache_end_scan();
  for (int i = 0; i < kFiles; i++) ASSERT_EQ(holds(i), i % 2 == 1 && i % 5 != 0) << i;
  // 1500 odd files less the 300 odd multiples of 5 leave 1200, which the end of the scan moves
  // into a smaller table of 2048 slots.
  EXPECT_EQ(digest_cache_size(), size_t(kFiles / 2 - kFiles / 10));
  // The cache is global to the process, so these made-up entries would otherwise stay for whatever
  // test runs next.
  digest_cache_clear();
}

}  // namespace
}  // namespace catalogue_test
