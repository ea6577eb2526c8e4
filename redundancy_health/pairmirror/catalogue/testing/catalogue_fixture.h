// Test fixture (not a test itself) for the scan and digest-file tests: empty area roots (the
// sandbox makes /mnt/part.persistent and /run private tmpfs mounts), a
// success record in g_context.cpg_result, zeroed counters, no injection.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "redundancy_health/pairmirror/catalogue/file_entry.h"

namespace catalogue_test {

// One scanned chunk, copied out of its entry.
struct chunk {
  uint32_t area;
  std::string path, relative, line, digest;
  uint32_t begin, end, file_size;
  bool is_private;
};

class CatalogueTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // A success record in cpg_result, zeroed counters, an empty debug log.
  static void reset_counters();
  // Runs scan_all_areas and returns its chunks in list order (newest first).
  std::vector<chunk> scan(bool for_comparison = false);
  // The chunks of one file (full path), in offset order.
  static std::vector<chunk> chunks_of(const std::vector<chunk> &all, const std::string &path);
  // Full paths of the scanned files.
  static std::map<std::string, int> files_in(const std::vector<chunk> &all);

  // Writes `size` bytes of deterministic pseudo-random data (seeded by
  // `seed`), creating parent directories, then sets the mode exactly.
  static void make_file(const std::string &path, size_t size, int mode = 0644, unsigned seed = 1);
  static void mkdirs(const std::string &path);
  static std::string read(const std::string &path);
  static bool exists(const std::string &path);
  static void set_mtime(const std::string &path, time_t mtime);
  static struct stat lstat_of(const std::string &path);
  // Waits until the wall clock is past every file time by more than any
  // timestamp granularity the scan assumes (what the digest cache and the
  // digest files need before they trust a read).
  static void let_file_times_age();

  // The failure left in g_context.cpg_result ("" for a success record).
  static std::string failure();
  // The debug log written so far in this test.
  static std::string debug_log();
  static void set_fail_scan_path(const std::string &path);

  // Counters.
  static uint32_t files_scanned();
  static int64_t bytes_scanned();
};

}  // namespace catalogue_test
