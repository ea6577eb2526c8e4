/*
 * Gives tests a fresh file tree and turns the result of a scan into plain values. SetUp empties
 * the area roots and resets process-wide state, a test then builds its files with make_file and
 * set_mtime, and scan copies the linked list from scan_all_areas into chunks that chunks_of and
 * files_in can sort or count. The failure, log and counter readers look at globals instead, so
 * reset_counters can be called between two scans to start those afresh.
 */
#include "redundancy_health/pairmirror/catalogue/testing/catalogue_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/paths.h"
#include "platform/result_record.h"
#include "redundancy_health/pairmirror/catalogue/area_scan.h"
#include "redundancy_health/pairmirror/catalogue/digest_cache.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/frame/diag_params.h"
#include "redundancy_health/pairmirror/frame/stats.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"

namespace fs = std::filesystem;

namespace catalogue_test {

// The roots are emptied here as well as in TearDown, so a run that died before its TearDown leaves
// no files for the next test.
void CatalogueTest::SetUp() {
  for (const char *root : kAreaRoots) {
    fs::remove_all(root);
    fs::create_directories(root);
  }
  set_fail_scan_path("");
  digest_cache_clear();
  reset_counters();
}

void CatalogueTest::reset_counters() {
  storage_cfg_set_result(&g_context.cpg_result, 0, nullptr);
  stats.n_digest_files_created = 0;
  stats.n_filesys_files_scanned = 0;
  stats.n_digest_files_scanned = 0;
  stats.n_filesys_chunks_scanned = 0;
  stats.n_digest_chunks_scanned = 0;
  stats.n_filesys_bytes_scanned = 0;
  stats.n_digest_bytes_elided = 0;
  // truncate does not create a missing file, and its result is not needed: a log that does not
  // exist reads as empty too.
  truncate(em_paths::kDebugLog, 0);
}

void CatalogueTest::let_file_times_age() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void CatalogueTest::TearDown() {
  set_fail_scan_path("");
  for (const char *root : kAreaRoots) fs::remove_all(root);
}

std::vector<chunk> CatalogueTest::scan(bool for_comparison) {
  file_entry *list = nullptr;
  scan_all_areas(&g_context, &list, for_comparison);
  std::vector<chunk> out;
  for (const file_entry *e = list; e != nullptr; e = e->next) {
    // These are EXPECT checks because ASSERT needs a void function, and because the loop must go
    // on to the call that frees the list.
    EXPECT_NE(e->xmit_line, nullptr);
    EXPECT_EQ(e->is_local, 1);
    // The strings are copied, so the chunks outlive the list. A null line becomes "", since a
    // std::string must not be built from null.
    out.push_back({e->area, e->path, e->relative_path, e->xmit_line ? e->xmit_line : "", e->digest,
                   e->begin_offs, e->end_offs, e->file_size, e->is_private != 0});
  }
  free_file_entry_list(&list);
  return out;
}

std::vector<chunk> CatalogueTest::chunks_of(const std::vector<chunk> &all,
                                            const std::string &path) {
  std::vector<chunk> out;
  for (const chunk &c : all) {
    if (c.path == path) out.push_back(c);
  }
  // The end offset breaks ties, so chunks with the same start still come out in a fixed order.
  std::sort(out.begin(), out.end(), [](const chunk &a, const chunk &b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  return out;
}

std::map<std::string, int> CatalogueTest::files_in(const std::vector<chunk> &all) {
  std::map<std::string, int> out;
  // The count is the number of chunks: a file scanned as three chunks maps to 3.
  for (const chunk &c : all) out[c.path]++;
  return out;
}

void CatalogueTest::make_file(const std::string &path, size_t size, int mode, unsigned seed) {
  mkdirs(fs::path(path).parent_path());
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  // Keeps the low 8 bits of each number. The mt19937 sequence is fixed by the standard, so with
  // one seed a shorter file is a prefix of a longer one.
  for (char &ch : data) ch = char(gen());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  close(fd);
  // The mode given to open is cut by the umask and ignored for an existing file; chmod is subject
  // to neither.
  ASSERT_EQ(chmod(path.c_str(), mode_t(mode)), 0);
}

void CatalogueTest::mkdirs(const std::string &path) {
  fs::create_directories(path);
}

std::string CatalogueTest::read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool CatalogueTest::exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

void CatalogueTest::set_mtime(const std::string &path, time_t mtime) {
  // Access and modification time get the same whole second, with zero nanoseconds.
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct stat CatalogueTest::lstat_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::string CatalogueTest::failure() {
  return g_context.cpg_result.failed ? g_context.cpg_result.reason : "";
}

std::string CatalogueTest::debug_log() {
  return read(em_paths::kDebugLog);
}

void CatalogueTest::set_fail_scan_path(const std::string &path) {
  pthread_mutex_lock(&g_diag_params.mutex);
  snprintf(g_diag_params.fail_scan_path, sizeof g_diag_params.fail_scan_path, "%s", path.c_str());
  pthread_mutex_unlock(&g_diag_params.mutex);
}

uint32_t CatalogueTest::files_scanned() {
  return stats.n_filesys_files_scanned.load();
}
int64_t CatalogueTest::bytes_scanned() {
  return stats.n_filesys_bytes_scanned.load();
}

}  // namespace catalogue_test
