// Sustained delivery rate of one subscription to a local HTTPS subscriber
// (nginx answering "return 200;" with keep-alive), divided by the rate of a
// plain libcurl loop that posts the same bodies to the same server on one
// reused handle. Runs in a private sandbox (testing/em_sandbox.h):
// nothing outside it is touched. Usage: bench_delivery [events per round]
#include <curl/curl.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/curl_session.h"
#include "em_rest/events/kovaEventSubsystem/event_queue.h"
#include "em_rest/events/kovaEventSubsystem/subscription_commands.h"
#include "platform/kovaobjs/kovaobjs.h"
#include "platform/paths.h"
#include "testing/em_sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPort = 8443;
constexpr const char *kDir = "/tmp/bench-delivery";
constexpr int kType = KOVA_EVENT_RESOURCE_UPDATED;

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "bench_delivery: %s\n", what);
  std::exit(1);
}

void sh(const std::string &cmd) {
  if (std::system(cmd.c_str()) != 0) die(cmd.c_str());
}

pid_t start_nginx() {
  std::string conf = std::string(kDir) + "/nginx.conf";
  FILE *f = std::fopen(conf.c_str(), "w");
  if (!f) die("nginx.conf");
  std::fprintf(f,
               "daemon off;\nmaster_process off;\nuser root;\nworker_processes 1;\n"
               "pid %1$s/nginx.pid;\nerror_log %1$s/error.log;\n"
               "events { worker_connections 64; }\n"
               "http {\n access_log off;\n keepalive_requests 10000000;\n"
               " client_body_temp_path %1$s/body;\n proxy_temp_path %1$s/proxy;\n"
               " fastcgi_temp_path %1$s/fcgi;\n uwsgi_temp_path %1$s/uwsgi;\n"
               " scgi_temp_path %1$s/scgi;\n"
               " server {\n  listen 127.0.0.1:%2$d ssl;\n"
               "  ssl_certificate %1$s/server.pem;\n  ssl_certificate_key %1$s/server.key;\n"
               "  location / { return 200; }\n }\n}\n",
               kDir, kPort);
  std::fclose(f);
  pid_t pid = fork();
  if (pid == 0) {
    execlp("nginx", "nginx", "-p", kDir, "-e", (std::string(kDir) + "/error.log").c_str(), "-c",
           conf.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // Ready when a plain TCP connect succeeds.
  for (int i = 0; i < 200; i++) {
    std::string probe = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(kPort) + " 2>/dev/null";
    if (std::system(("bash -c '" + probe + "'").c_str()) == 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  die("nginx did not start");
}

std::string url() {
  return "https://127.0.0.1:" + std::to_string(kPort) + "/events";
}

// An event of about the size the daemon makes (the body is ~900 bytes).
json_object *make_event(int n) {
  json_object *e = json_object_new_object();
  json_object_object_add(e, "EventId", json_object_new_string(("7-" + std::to_string(n)).c_str()));
  json_object_object_add(e, "EventType", json_object_new_int(kType));
  json_object_object_add(e, "EventTimestamp", json_object_new_string("2024-05-01T12:00:00Z"));
  json_object_object_add(e, "Severity", json_object_new_string("OK"));
  json_object_object_add(e, "OriginOfCondition",
                         json_object_new_string("/rest/v1/Chassis/Enclosure/Blades/3"));
  json_object_object_add(e, "Message", json_object_new_string(std::string(600, 'm').c_str()));
  return e;
}

// CPU seconds used so far by a thread of this process, by thread id.
double thread_cpu_seconds(pid_t tid) {
  const clockid_t clock = (~clockid_t(tid) << 3) | 6;  // the kernel's per-thread CPU clock
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The delivery thread of this process (there is one).
pid_t delivery_tid() {
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("KOVA_event_deli", 0) == 0) return pid_t(std::stol(task.path().filename()));
  }
  die("no delivery thread");
}

struct Rate {
  double posts_per_second;
  double cpu_us_per_post;  // CPU of the posting thread (client side)
};

// The plain loop: one handle, keep-alive, CA verification, same bodies.
Rate plain_rate(const std::vector<std::string> &bodies) {
  CURL *h = curl_easy_init();
  curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string ca = std::string(em_paths::kStorageDir) + "/" + KOVA_CERTIFICATES_ITEM;
  curl_easy_setopt(h, CURLOPT_URL, url().c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_curl_response);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  const double cpu_start = thread_cpu_seconds(pid_t(gettid()));
  auto start = Clock::now();
  for (const std::string &body : bodies) {
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK) die("plain POST failed");
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) die("plain POST not 200");
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = thread_cpu_seconds(pid_t(gettid())) - cpu_start;
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return {bodies.size() / seconds, cpu * 1e6 / double(bodies.size())};
}

int queued(int64_t id) {
  int n = -1;
  pthread_mutex_lock(&subscription_mutex);
  subscription_entry *s;
  TAILQ_FOREACH(s, &subscription_head, link) {
    if (s->id != id) continue;
    pthread_mutex_lock(&s->event_queue_mutex);
    n = s->nbr_kova_event_in_queue;
    pthread_mutex_unlock(&s->event_queue_mutex);
  }
  pthread_mutex_unlock(&subscription_mutex);
  return n;
}

// The session alone, as a delivery thread uses it (prepare, body, POST),
// without queue or thread; shows where the delivery thread's time goes.
Rate session_rate(const std::vector<std::string> &bodies, bool prepare_each) {
  curl_session *s = create_curl_session();
  prepare_post_kova_event(s, url().c_str(), "", false);
  const double cpu_start = thread_cpu_seconds(pid_t(gettid()));
  auto start = Clock::now();
  for (const std::string &body : bodies) {
    if (prepare_each) prepare_post_kova_event(s, url().c_str(), "", false);
    curl_easy_setopt(s->handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (post_kova_event(s, url().c_str()) != KOVA_POST_DELIVERED) die("session POST failed");
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = thread_cpu_seconds(pid_t(gettid())) - cpu_start;
  cleanup_curl_session(&s);
  return {bodies.size() / seconds, cpu * 1e6 / double(bodies.size())};
}

// The delivery thread: queue every event, wait until the queue is empty
// (the last event is removed only once it has been delivered).
// The events are made beforehand, so the rate is that of delivery, not of
// making events.
Rate delivery_rate(int64_t id, int count, int base) {
  std::vector<kova_event_text> events;
  for (int i = 0; i < count; i++) {
    json_object *event = make_event(base + i);
    events.push_back(kova_render_event(event));
    json_object_free(event);
  }
  const pid_t tid = delivery_tid();
  const double cpu_start = thread_cpu_seconds(tid);
  auto start = Clock::now();
  for (const kova_event_text &event : events) queue_kova_event(kType, event);
  while (queued(id) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = thread_cpu_seconds(tid) - cpu_start;
  return {count / seconds, cpu * 1e6 / count};
}

// CPU time of one prepare_post_kova_event (the per-attempt preparation:
// headers, verification material, address scope), in microseconds.
double prepare_cpu_us(int calls) {
  curl_session *s = create_curl_session();
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (int i = 0; i < calls; i++)
    prepare_post_kova_event(s, url().c_str(), R"({"X-A":"b"})", false);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  cleanup_curl_session(&s);
  return ((b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3) / calls;
}

}  // namespace

int main(int argc, char **argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  em_sandbox::enter();
  signal(SIGPIPE, SIG_IGN);
  sh(std::string("mkdir -p ") + kDir + " " + em_paths::kStorageDir);
  sh(std::string("sh '" EM_SOURCE_DIR "/testing/make_test_certs.sh' ") + kDir);
  sh(std::string("cp ") + kDir + "/ca.pem " + em_paths::kStorageDir + "/" + KOVA_CERTIFICATES_ITEM);
  pid_t nginx = start_nginx();
  // The steady state: a CA item changed less than a second ago makes every
  // preparation look at its content (see prepare_post_kova_event).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  curl_global_init(CURL_GLOBAL_ALL);

  std::vector<std::string> bodies;
  for (int i = 0; i < count; i++) {
    json_object *payload = build_events_payload(make_event(i));
    bodies.push_back(json_object_to_json_string_ext(
        payload, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
    json_object_free(payload);
  }

  subscription_create_request req{};
  std::snprintf(req.destination, sizeof req.destination, "%s", url().c_str());
  req.event_type_count = 1;
  req.event_types[0] = kType;
  req.retry_attempts = 3;
  req.retry_interval = 1;
  req.max_queued_events = count + 1;
  req.max_event_age = 60;
  int64_t id = 0;
  if (on_create_kova_event_subscription(&req, &id) != KOVA_RPC_OK) die("create subscription");

  std::printf("events per round: %d, body %zu bytes\n", count, bodies[0].size());
  std::printf("prepare_post_kova_event: %.1f us CPU per call\n", prepare_cpu_us(10000));
  std::printf("%-6s %12s %12s %8s %14s %14s %8s\n", "round", "delivery/s", "plain/s", "ratio",
              "delivery us", "plain us", "ratio");
  plain_rate(std::vector<std::string>(bodies.begin(), bodies.begin() + std::min(count, 500)));
  delivery_rate(id, std::min(count, 500), 0);  // warm-up
  std::vector<double> ratios, cpu_ratios;
  for (int round = 1; round <= 3; round++) {
    Rate plain = plain_rate(bodies);
    Rate delivery = delivery_rate(id, count, round * count);
    ratios.push_back(delivery.posts_per_second / plain.posts_per_second);
    cpu_ratios.push_back(plain.cpu_us_per_post / delivery.cpu_us_per_post);
    std::printf("%-6d %12.0f %12.0f %8.3f %14.1f %14.1f %8.3f\n", round, delivery.posts_per_second,
                plain.posts_per_second, ratios.back(), delivery.cpu_us_per_post,
                plain.cpu_us_per_post, cpu_ratios.back());
  }
  for (bool prepare_each : {false, true}) {
    Rate r = session_rate(bodies, prepare_each);
    std::printf("session alone, %-22s %8.0f POST/s %8.1f us CPU per POST\n",
                prepare_each ? "prepared every POST:" : "prepared once:", r.posts_per_second,
                r.cpu_us_per_post);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(cpu_ratios.begin(), cpu_ratios.end());
  std::printf("median rate ratio delivery/plain: %.3f (goal: at least 0.9)\n", ratios[1]);
  std::printf("median client CPU per POST, plain/delivery: %.3f\n", cpu_ratios[1]);
  on_delete_kova_event_subscription(id);
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  return 0;
}
