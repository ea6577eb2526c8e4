// Benchmark of the area scan, in-process, on a generated tree.
//
//   bench_scan            first scan of 1 GiB, rescan, then the memory case
//   bench_scan memory     only the memory case (peak RSS, 100,000 entries)
//   bench_scan rescan     only the rescan, without the large files (quick,
//                         for profiling)
//   bench_scan exchange   the CPU time of one exchange's scans, listing and
//                         comparison on 1,000 small unchanged files
//
// The process enters a private mount namespace: /mnt/part.persistent is a
// bind mount of the disk-backed folder /var/tmp/em-scan-bench (emptied at
// start and end), /run (and so /var/run) a private tmpfs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/result_record.h"
#include "redundancy_health/pairmirror/catalogue/area_scan.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/frame/stats.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "redundancy_health/pairmirror/protocol/listing_exchange.h"
#include "testing/em_sandbox.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kDiskDir = "/var/tmp/em-scan-bench";
constexpr size_t kLargeFiles = 64;
constexpr size_t kLargeSize = 16u << 20;  // 64 x 16 MiB = 1 GiB
constexpr size_t kSmallFiles = 10000;
constexpr size_t kMemoryFiles = 100000;

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

[[noreturn]] void die(const char *what) {
  perror(what);
  exit(2);
}

void enter_bench_namespace() {
  em_sandbox::enter();
  fs::remove_all(kDiskDir);
  fs::create_directories(kDiskDir);
  if (mount(kDiskDir, "/mnt/part.persistent", nullptr, MS_BIND, nullptr) != 0) die("bind mount");
  for (const char *root : kAreaRoots) fs::create_directories(root);
  init_context(&g_context);
}

void write_file(const std::string &path, size_t size, std::mt19937_64 &gen) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) die(path.c_str());
  std::vector<uint64_t> block(8192);
  for (size_t done = 0; done < size;) {
    for (uint64_t &w : block) w = gen();
    size_t n = std::min(size - done, block.size() * sizeof(uint64_t));
    if (fwrite(block.data(), 1, n, f) != n) die("fwrite");
    done += n;
  }
  if (fclose(f) != 0) die("fclose");
}

// Runs one scan for the peer listing; returns seconds and the entry count.
double timed_scan(size_t *entries) {
  storage_cfg_set_result(&g_context.cpg_result, 0, nullptr);
  stats.n_filesys_bytes_scanned = 0;
  stats.n_digest_bytes_elided = 0;
  file_entry *list = nullptr;
  auto start = clock_type::now();
  scan_all_areas(&g_context, &list, false);
  double t = seconds_since(start);
  if (g_context.cpg_result.failed) {
    fprintf(stderr, "scan failed: %s\n", g_context.cpg_result.reason);
    exit(1);
  }
  *entries = file_entry_list_length(list);
  free_file_entry_list(&list);
  return t;
}

double timed_command(const std::string &cmd) {
  auto start = clock_type::now();
  if (system(cmd.c_str()) != 0) {
    fprintf(stderr, "failed: %s\n", cmd.c_str());
    exit(1);
  }
  return seconds_since(start);
}

// The best of three runs: the one least disturbed by other work on the
// machine.
double best3(const double t[3]) {
  return std::min({t[0], t[1], t[2]});
}

// Hashes the large files with openssl and with the first scan (no digest
// files yet); both read the same page-cached files once.
void first_scan(const std::string &file_args) {
  const double bytes = double(kLargeFiles * kLargeSize);
  double t_openssl = timed_command("openssl dgst -sha1" + file_args + " > /dev/null");
  size_t entries = 0;
  double t_first = timed_scan(&entries);
  double mbps_scan = bytes / t_first / 1e6;
  double mbps_openssl = bytes / t_openssl / 1e6;
  printf("first scan: %.2f GiB in %zu files, %zu entries\n", bytes / double(1u << 30), kLargeFiles,
         entries);
  printf("  scan            %7.3f s  %7.1f MB/s\n", t_first, mbps_scan);
  printf("  openssl dgst    %7.3f s  %7.1f MB/s\n", t_openssl, mbps_openssl);
  printf("  ratio scan/openssl: %.3f (goal >= 0.85)\n", mbps_scan / mbps_openssl);
}

void throughput_and_rescan(bool with_large_files) {
  std::mt19937_64 gen(42);
  const std::string large_dir = std::string(kAreaRoots[0]) + "large/";
  fs::create_directories(large_dir);
  std::string file_args;
  for (size_t i = 0; with_large_files && i < kLargeFiles; i++) {
    std::string path = large_dir + "file" + std::to_string(i);
    write_file(path, kLargeSize, gen);
    file_args += " " + path;
  }
  if (with_large_files) first_scan(file_args);

  // 10,000 small files of 1 to 4,096 bytes in 100 folders of area 1.
  uint64_t small_bytes = 0;
  std::uniform_int_distribution<size_t> size_dist(1, 4096);
  for (size_t i = 0; i < kSmallFiles; i++) {
    std::string dir = std::string(kAreaRoots[1]) + "d" + std::to_string(i % 100) + "/";
    if (i < 100) fs::create_directories(dir);
    size_t size = size_dist(gen);
    write_file(dir + "small" + std::to_string(i), size, gen);
    small_bytes += size;
  }
  size_t entries = 0;
  timed_scan(&entries);  // writes the large files' digest files if missing

  double t_rescan[3];
  int64_t bytes_read = 0, bytes_elided = 0;
  for (double &t : t_rescan) {
    t = timed_scan(&entries);
    bytes_read = stats.n_filesys_bytes_scanned.load();
    bytes_elided = stats.n_digest_bytes_elided.load();
  }
  const std::string walk =
      "find /mnt/part.persistent/replicated_by_active_em /mnt/part.persistent/replicated_by_this_em"
      " /mnt/part.persistent/replicated_by_other_em /var/run/replicated_by_active_em/"
      " -printf '%s %T@\\n' > /dev/null";
  double t_walk[3];
  for (double &t : t_walk) t = timed_command(walk);
  double rescan = best3(t_rescan);
  double stat_walk = best3(t_walk);
  printf("rescan: %zu large files with trusted digest files + %zu small files, %zu entries\n",
         with_large_files ? kLargeFiles : 0, kSmallFiles, entries);
  printf("  rescan (best of 3)         %7.1f ms\n", rescan * 1e3);
  printf("  bytes read from data files %lld (small files hold %llu), elided %lld\n",
         (long long)bytes_read, (unsigned long long)small_bytes, (long long)bytes_elided);
  printf("  stat-only walk (best of 3) %7.1f ms\n", stat_walk * 1e3);
  printf("  ratio rescan/walk: %.2f (goal <= 1.5)\n", rescan / stat_walk);
}

long max_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void memory() {
  // 100,000 one-chunk files in 1,000 folders of area 3 (tmpfs, so the data
  // does not count in this process's resident size).
  const std::string root = kAreaRoots[3];
  for (size_t i = 0; i < kMemoryFiles; i++) {
    std::string dir = root + "dir" + std::to_string(i % 1000) + "/";
    if (i < 1000) fs::create_directories(dir);
    FILE *f = fopen((dir + "file" + std::to_string(i) + ".json").c_str(), "w");
    if (f == nullptr) die("fopen");
    fprintf(f, "{\"n\": %zu}\n", i);
    fclose(f);
  }
  long before = max_rss_kib();
  file_entry *list = nullptr;
  scan_all_areas(&g_context, &list, false);
  size_t entries = file_entry_list_length(list);
  long peak = max_rss_kib();
  printf("memory: %zu chunk entries\n", entries);
  printf("  peak RSS %.1f MiB (before the scan %.1f MiB; entries add %.1f MiB, %.0f bytes each)\n",
         peak / 1024.0, before / 1024.0, (peak - before) / 1024.0,
         double(peak - before) * 1024.0 / double(entries));
  printf("  goal: peak RSS <= 40 MiB\n");
  free_file_entry_list(&list);
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The floor of a scan: read every folder and stat every name in it.
size_t stat_walk(const std::string &dir_path) {
  DIR *dir = opendir(dir_path.c_str());
  if (dir == nullptr) die(dir_path.c_str());
  size_t n = 0;
  while (const dirent *de = readdir(dir)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) die(de->d_name);
    n++;
    if (S_ISDIR(st.st_mode)) n += stat_walk(dir_path + "/" + de->d_name);
  }
  closedir(dir);
  return n;
}

// One exchange's CPU work on a tree like the update benchmark's (1,000
// files of 2,048 bytes in one folder, all held by the digest cache after
// the first scan), in this thread: the responder's scan and listing, the
// initiator's scan, and the comparison of the two listings, which are
// equal (area 0 carries the same letter in both), against a bare walk.
void exchange() {
  constexpr size_t kFiles = 1000;
  constexpr int kRounds = 200;
  std::mt19937_64 gen(7);
  const std::string dir = std::string(kAreaRoots[0]) + "thousand/";
  fs::create_directories(dir);
  char name[32];
  for (size_t i = 0; i < kFiles; i++) {
    snprintf(name, sizeof name, "f%04zu", i);
    write_file(dir + name, 2048, gen);
  }
  sleep(1);  // let the files' change times age past the cache's margin
  std::vector<double> walk, peer, scan, compare;
  for (int round = 0; round < kRounds + 2; round++) {
    double t0 = thread_cpu_ms();
    for (const char *root : kAreaRoots) stat_walk(root);
    double t1 = thread_cpu_ms();
    file_entry *list = nullptr;
    scan_all_areas(&g_context, &list, false);
    size_t size = 0;
    std::unique_ptr<uint8_t[]> listing = build_listing(list, &size);
    free_file_entry_list(&list);
    double t2 = thread_cpu_ms();
    scan_all_areas(&g_context, &list, true);
    free_file_entry_list(&list);
    double t3 = thread_cpu_ms();
    compare_synced_files(&g_context, listing.get(), size);
    double t4 = thread_cpu_ms();
    if (g_context.cpg_result.failed || g_context.pending_updates != nullptr) {
      fprintf(stderr, "exchange failed or found differences: %s\n", g_context.cpg_result.reason);
      exit(1);
    }
    if (round < 2) continue;  // the first scans read the files
    walk.push_back(t1 - t0);
    peer.push_back(t2 - t1);
    scan.push_back(t3 - t2);
    compare.push_back(t4 - t3 - (t3 - t2));
  }
  printf("exchange: %zu unchanged files, median CPU time of %d rounds\n", kFiles, kRounds);
  printf("  stat-only walk                   %7.3f ms\n", median(walk));
  printf("  responder scan + listing         %7.3f ms\n", median(peer));
  printf("  initiator scan                   %7.3f ms\n", median(scan));
  printf("  comparison (parse, sort, match)  %7.3f ms\n", median(compare));
  printf("  ratio scan/walk: %.2f\n", median(scan) / median(walk));
}

}  // namespace

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "exchange") == 0) {
    em_sandbox::enter();
    for (const char *root : kAreaRoots) fs::create_directories(root);
    init_context(&g_context);
    keep_entry_heap();  // as the daemon does
    exchange();
    return 0;
  }
  if (strcmp(mode, "rescan") == 0) {
    enter_bench_namespace();
    throughput_and_rescan(false);
    std::error_code ec;
    fs::remove_all(kDiskDir, ec);
    return 0;
  }
  if (strcmp(mode, "memory") != 0) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      enter_bench_namespace();
      throughput_and_rescan(true);
      fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::error_code ec;
    fs::remove_all(kDiskDir, ec);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    fflush(stdout);
    execl("/proc/self/exe", argv[0], "memory", nullptr);
    die("exec");
  }
  enter_bench_namespace();
  memory();
  std::error_code ec;
  fs::remove_all(kDiskDir, ec);
  return 0;
}
