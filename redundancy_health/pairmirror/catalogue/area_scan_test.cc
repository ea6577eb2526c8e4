// The area scan against real files in the private area roots.
#include "redundancy_health/pairmirror/catalogue/area_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "redundancy_health/pairmirror/catalogue/catalogue_fixture_test.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/frame/stats.h"
#include "tests/support/test_util.h"

namespace catalogue_test {
namespace {

const std::string kA = kAreaRoots[0];
const std::string kThis = kAreaRoots[1];
const std::string kOther = kAreaRoots[2];
const std::string kVolatile = kAreaRoots[3];
constexpr const char *kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// SHA-1 of bytes [begin, end) of `path`, computed by a tool outside our code.
std::string outside_sha1(const std::string &path, uint32_t begin, uint32_t end) {
  std::string out;
  std::string cmd = "tail -c +" + std::to_string(begin + 1) + " '" + path + "' | head -c " +
                    std::to_string(end - begin) + " | openssl dgst -sha1 -r";
  EXPECT_EQ(test_util::run(cmd, &out), 0) << cmd;
  return out.substr(0, 40);
}

using AreaScanTest = CatalogueTest;

TEST_F(AreaScanTest, EveryChunkDigestMatchesAnOutsideTool) {
  struct File {
    std::string path;
    size_t size;
    int mode;
  };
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
    ASSERT_EQ(chunks.size(), f.size / 65536 + 1);
    uint32_t offset = 0;
    for (const chunk &c : chunks) {
      EXPECT_EQ(c.begin, offset);
      EXPECT_EQ(c.end - c.begin, std::min<size_t>(65536, f.size - offset));
      EXPECT_EQ(c.file_size, f.size);
      EXPECT_EQ(c.is_private, f.mode == 0600);
      EXPECT_EQ(c.digest, outside_sha1(f.path, c.begin, c.end));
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
  EXPECT_EQ(stats.n_digest_files_created.load(), 3u);  // the files above 65,536 bytes
  EXPECT_EQ(uint64_t(bytes_scanned()), total);
}

TEST_F(AreaScanTest, LettersAndOrderFollowTheListingKind) {
  make_file(kA + "a", 10);
  make_file(kThis + "t", 10);
  make_file(kOther + "o", 10);
  make_file(kVolatile + "v", 10);
  for (bool for_comparison : {false, true}) {
    std::vector<chunk> all = scan(for_comparison);
    ASSERT_EQ(all.size(), 4u);
    // Newest first: areas were scanned 0, 3, 1, 2.
    std::string letters;
    for (const chunk &c : all) letters += c.line[0];
    EXPECT_EQ(letters, for_comparison ? "PQVA" : "QPVA");
    EXPECT_EQ(all[0].area, 2u);
    EXPECT_EQ(all[3].area, 0u);
  }
}

TEST_F(AreaScanTest, SkipsTempFilesLinksAndSpecialFiles) {
  make_file(kA + "kept", 5);
  make_file(kA + "TempUpdate_x", 5);
  make_file(kA + "sub/TempUpdate_y", 5);
  make_file(kA + "sub/TempUpdate_dir/inside", 5);
  make_file(kA + "sub/aTempUpdate_b", 5);  // contains the prefix elsewhere: scanned
  make_file(kThis + "target dir/file", 5);
  ASSERT_EQ(symlink((kA + "kept").c_str(), (kA + "link to file").c_str()), 0);
  ASSERT_EQ(symlink((kThis + "target dir").c_str(), (kA + "link to dir").c_str()), 0);
  ASSERT_EQ(mkfifo((kA + "fifo").c_str(), 0644), 0);

  std::map<std::string, int> files = files_in(scan());
  EXPECT_EQ(failure(), "");
  std::map<std::string, int> expected = {
      {kA + "kept", 1}, {kA + "sub/aTempUpdate_b", 1}, {kThis + "target dir/file", 1}};
  EXPECT_EQ(files, expected);
}

TEST_F(AreaScanTest, DirectoryTooDeepIsReportedAndSiblingsStillListed) {
  std::string dir = kA;
  for (int level = 1; level <= 17; level++) {
    dir += "d" + std::to_string(level) + "/";
    make_file(dir + "f" + std::to_string(level), 3);
  }
  make_file(kA + "sibling", 3);
  make_file(kVolatile + "other area", 3);

  std::map<std::string, int> files = files_in(scan());
  std::string level17 = dir.substr(0, dir.size() - 1);
  // The reason is cut to the record's 115 characters; the log has it whole.
  const std::string message = "maximum directory depth exceeded in '" + level17 + "'";
  EXPECT_EQ(failure(), message.substr(0, 115));
  EXPECT_NE(debug_log().find(message), std::string::npos);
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
  EXPECT_EQ(failure(),
            "could not open file (Numerical argument out of domain): " + kThis + "victim");
  EXPECT_EQ(files.count(kThis + "victim"), 0u);
  EXPECT_EQ(files.count(kThis + "bystander"), 1u);
}

}  // namespace
}  // namespace catalogue_test
