// Latency of atomic 4 KiB updates through pairmirror, from the client's call
// to its reply: update_latency COUNT DST_FOLDER [SERVER_ID]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cmd_client.h"
#include "platform/result_record.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: update_latency COUNT DST_FOLDER [SERVER_ID]\n");
    return 2;
  }
  int count = std::atoi(argv[1]);
  std::string folder = argv[2];
  int id = argc > 3 ? std::atoi(argv[3]) : 2006;
  std::vector<char> content(4096);
  std::vector<double> ms;
  int failures = 0;
  auto all = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::string tmp = folder + "/TempUpdate_bench";
    // Ten destinations take turns: updates 3, 13 and 23 all go to bench-3, so later rounds replace
    // files that earlier ones put there.
    std::string dst = folder + "/bench-" + std::to_string(i % 10);
    // The number makes each update's content differ; the rest of the 4,096 bytes stays zero.
    std::snprintf(content.data(), content.size(), "update %d", i);
    // The clock starts before the temporary file is written, so its open, write and close are part
    // of the latency.
    auto start = std::chrono::steady_clock::now();
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, content.data(), content.size()) != ssize_t(content.size())) return 1;
    close(fd);
    // Two paths, each ended by a NUL that the size includes: folder "/a" and i = 3 give 20 + 11 =
    // 31 bytes.
    std::string req = tmp + '\0' + dst + '\0';
    cmd_client::Reply r = cmd_client::call(id, 0, req.data(), uint32_t(req.size()));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    // A payload of another size leaves the record zeroed, and success = 0 then counts as a
    // failure.
    result_record rec{};
    if (r.payload.size() == sizeof rec) std::memcpy(&rec, r.payload.data(), sizeof rec);
    if (r.error != cmd_client::CallError::kNone || !rec.success || rec.peer_present != 'Y')
      ++failures;
  }
  double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - all).count();
  std::sort(ms.begin(), ms.end());
  // Percentiles are picked by index from the sorted times: of 1,000 samples, ms[500] and ms[990].
  // Failed updates are among them.
  std::printf("update_latency: %d updates, %d failed, p50 %.2f ms, p99 %.2f ms, %.1f updates/s\n",
              count, failures, ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)],
              count / total);
  return failures ? 1 : 0;
}
