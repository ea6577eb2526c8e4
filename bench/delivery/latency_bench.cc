// Latency from `em-event send` to the subscriber's receipt, through the
// whole kova_events daemon: event bus, intake, queue, delivery thread,
// HTTPS POST. Runs in a private sandbox. Each event is sent only after the
// previous one arrived. Usage: bench_delivery_latency [events]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "testing/em_sandbox.h"
#include "testing/https_test_server.h"
#include "testing/test_util.h"

// Starts the daemon against an in-process HTTPS server inside the sandbox, subscribes that server
// to events, then times one event after another. Each helper program runs through one blocking
// spawn call, whose exit status decides whether the run goes on. The samples are gathered in
// milliseconds and reduced to percentiles at the end, after which the daemon is stopped through
// its pid file.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "bench_delivery_latency: %s\n", what.c_str());
  std::exit(1);
}

std::string built(const char *relative) {
  return std::string(EM_BUILD_DIR "/") + relative;
}

// Runs a program directly (no shell, standard output dropped) and waits;
// returns its exit status.
int spawn(const std::vector<std::string> &args) {
  // The pointers borrow from args, which outlives the call. The list must end in a null pointer,
  // and argv[0] is used as a path with no PATH search, so callers pass full paths.
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal gives -1, the same as a failed start, so callers need only compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char **argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 300;
  setenv("EM_SOURCE_DIR", EM_SOURCE_DIR, 1);
  em_sandbox::enter();
  std::signal(SIGPIPE, SIG_IGN);
  test_util::run(std::string("mkdir -p ") + em_paths::kStorageDir);
  test_util::write_file(em_paths::kConfigFile, "role=active\nbay=1\nmate=2\nifname=lo\n");
  const test_https::TestCerts certs = test_https::make_test_certs("/tmp/latency-certs");
  test_util::write_file(std::string(em_paths::kStorageDir) + "/kova_event_certificates.txt",
                        test_util::read_file(certs.ca_pem), 0600);
  test_https::HttpsTestServer server(certs);

  // spawn waits for exit, so this goes on only once the started process has returned 0; readiness
  // is polled separately below.
  if (spawn({built("em_rest/events/kova_events_main/kova_events")}) != 0) die("kova_events");
  const std::string tool = built("tools/kova-subscriptions/kova-subscriptions");
  if (!test_util::wait_for([&] { return spawn({tool, "list"}) == 0; })) die("daemon not ready");
  std::vector<std::string> create = {tool, "create", "--destination", server.url()};
  for (const char *type : {"0", "1", "2", "3", "4"}) {
    create.push_back("--event-type");
    create.push_back(type);
  }
  if (spawn(create) != 0) die("create subscription");

  const std::string em_event = built("tools/em-event/em-event");
  std::vector<double> ms;
  for (int i = 0; i < count; i++) {
    // The count before sending is also the index of the request this event will cause: for a first
    // event at count 0, wait for 1 and read entry 0.
    const size_t before = server.request_count();
    auto sent = Clock::now();
    if (spawn({em_event, "send", "--component", "7", "--category", "50", "--code-in-cat", "50",
               "--instance", "1"}) != 0)
      die("em-event send");
    if (!server.wait_requests(before + 1, std::chrono::seconds(10))) die("event not received");
    // Ends at the arrival time the server recorded, so waiting for em-event to exit adds nothing,
    // but its start-up is included.
    ms.push_back(
        std::chrono::duration<double, std::milli>(server.requests()[before].at - sent).count());
  }
  std::printf("events: %d (one at a time)\n", count);
  std::printf(
      "latency em-event send -> subscriber receipt: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
      percentile(ms, 0.50), percentile(ms, 0.99), percentile(ms, 1.0));

  std::string pid_text =
      test_util::read_file(std::string(em_paths::kRunDir) + "/kova_events_d.pid");
  // std::stol would throw on empty text.
  if (!pid_text.empty()) kill(pid_t(std::stol(pid_text)), SIGTERM);
  return 0;
}
