// Cost of one daemon_log call (debug output, flight recorder and, when on,
// the private log file), as a ratio to a reference in the same run: one
// line formatted with snprintf and appended to an open file with write().
//
// Runs in a private mount namespace (root), so the log files are private.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/diag_params.h"
#include "testing/em_sandbox.h"

namespace {

void set_max_log_size(int32_t size) {
  pthread_mutex_lock(&g_diag_params.mutex);
  g_diag_params.max_log_size = size;
  pthread_mutex_unlock(&g_diag_params.mutex);
}

void BM_Reference_FormatAndAppend(benchmark::State &state) {
  int fd = open("/tmp/reference.log", O_WRONLY | O_APPEND | O_CREAT | O_TRUNC, 0600);
  char line[256];
  int i = 0;
  for (auto _ : state) {
    int n = std::snprintf(line, sizeof line, "%10ld (%5d-main) bench:1: exchange %d chunk %d\n",
                          static_cast<long>(time(nullptr)), getpid(), i, i * 7);
    benchmark::DoNotOptimize(write(fd, line, static_cast<size_t>(n)));
    if (++i % 100000 == 0) (void)ftruncate(fd, 0);
  }
  close(fd);
}

void BM_DaemonLog(benchmark::State &state) {
  set_max_log_size(static_cast<int32_t>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    daemon_log(7, false, "exchange %d chunk %d", i, i * 7);
    ++i;
  }
  set_max_log_size(0);
}

BENCHMARK(BM_Reference_FormatAndAppend);
// Argument: max_log_size (0: file off; 1 MiB: file on, rotated at 1 MiB).
BENCHMARK(BM_DaemonLog)->Arg(0)->Arg(1 << 20);

// Prints each benchmark's time per call as a ratio to the reference.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ref = times_.find("BM_Reference_FormatAndAppend");
    if (ref == times_.end() || ref->second <= 0) return;
    for (const auto &[name, t] : times_) {
      std::printf("ratio %-32s %6.2f x reference\n", name.c_str(), t / ref->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  em_sandbox::enter();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
