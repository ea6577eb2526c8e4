// Intake rate of kova_events: events per second from the bus through the
// intake (event object, audit log, two listener sockets, six subscription
// queues), against a floor loop that makes only the system calls each event
// needs (the bus receive, one append to the audit-log file, one
// connect/write/close per listener the event goes to), in the same run; a
// bare receive loop is shown beside them. Also the heap memory that one
// queued event costs, and what of it each further queue adds.
//
// Runs in its own private sandbox (like the tests); run as root:
//   build/bench/intake/kova_intake_bench [events]
#include <fcntl.h>
#include <json-c/json.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/event_id.h"
#include "em_rest/events/kovaEventSubsystem/event_queue.h"
#include "em_rest/events/kovaEventSubsystem/event_text.h"
#include "em_rest/events/kovaEventSubsystem/fifo_notify.h"
#include "em_rest/events/kovaEventSubsystem/testing/kova_test_support.h"
#include "em_rest/events/kova_events_main/intake.h"
#include "em_rest/events/kova_events_main/kova_resource_table.h"
#include "platform/em_event.h"
#include "platform/event_bus.h"
#include "platform/kovaobjs/kovaobjs.h"
#include "platform/paths.h"
#include "testing/em_sandbox.h"
#include "testing/test_util.h"

namespace {

constexpr uint32_t kCode = 0x40000101;

std::string chassis_record(int instance) {
  em_event_header h{50, 50, 7, instance, 0};
  return em_event_build(h, "{\"Severity\":\"OK\",\"Reason\":\"bench\"}");
}

double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One timed loop: wall seconds, and CPU seconds of the receiving thread and
// of the whole process (sender, listeners and the audit-log thread
// included, which the loops share but for the audit-log thread).
struct run_time {
  double wall = 0;
  double thread_cpu = 0;
  double process_cpu = 0;
};

// Sends `n` records on the bus from another thread while `receive_all`
// runs; returns the time `receive_all` took.
template <typename Fn>
run_time timed_run(int n, Fn receive_all) {
  std::string record = chassis_record(1);
  run_time t;
  t.thread_cpu = -cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  t.process_cpu = -cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    for (int i = 0; i < n; ++i) event_send(kCode, record.data(), record.size());
  });
  receive_all();
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.thread_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  sender.join();
  t.process_cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  return t;
}

// The daemon's listeners live long: wait until the listener folder has
// not changed for more than the timestamp margin after which the intake
// trusts its last listing, so that the intake is timed in that steady
// state and not while it lists the folder again for every event.
void settle_listener_folder() {
  for (;;) {
    struct stat st {};
    timespec now{};
    if (stat(KOVA_EVENT_FIFO_DIR, &st) != 0) return;
    clock_gettime(CLOCK_REALTIME, &now);
    const double age =
        double(now.tv_sec - st.st_ctim.tv_sec) + double(now.tv_nsec - st.st_ctim.tv_nsec) / 1e9;
    if (age > 1.2) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void print_loop(const char *name, int n, const run_time &t, const char *what) {
  std::printf(
      "%-19s %6.0f events/s, CPU per event %5.1f us receiving thread, %5.1f us process (%s)\n",
      name, n / t.wall, t.thread_cpu * 1e6 / n, t.process_cpu * 1e6 / n, what);
}

// The text and type of the event the intake makes of `record`.
kova_event_text made_event(const std::string &record, int *event_type) {
  em_event_view ev;
  if (!em_event_decode(reinterpret_cast<const uint8_t *>(record.data()), record.size(), &ev))
    std::abort();
  const kova_resource *row =
      find_kova_resource(ev.header.component_type, ev.header.category, ev.header.code);
  char id[KOVA_EVENT_ID_SIZE] = "1-1";
  json_object *event = row->create_event(row, reinterpret_cast<const uint8_t *>(record.data()),
                                         uint32_t(record.size()), id);
  *event_type = get_kova_event_type_from_event(event);
  kova_event_text text = kova_render_event(event);
  json_object_put(event);
  return text;
}

// The system calls of one event and nothing else: an append of the audit
// line to an open file, and for each listener a new connection that gets
// the text and is closed.
void floor_event(int audit_fd, const std::string &line, const std::vector<std::string> &listeners,
                 const std::string &text) {
  if (write(audit_fd, line.data(), line.size()) != ssize_t(line.size())) std::abort();
  for (const std::string &path : listeners) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
      std::abort();
    close(fd);
  }
}

}  // namespace

int main(int argc, char **argv) {
  em_sandbox::enter();
  int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  test_util::run("mkdir -p /tmp/kova_event_fifo /var/lib/em-platform/storage");
  event_id_prefix = 1;
  event_ipc_client();

  // Bare loop: receive only.
  std::vector<uint8_t> buf(KOVA_EVENT_BUF_SIZE);
  int bare_handle = event_register_receiver(kCode);
  run_time bare = timed_run(n, [&] {
    for (int i = 0; i < n;) {
      size_t len = buf.size();
      if (event_receive(bare_handle, nullptr, buf.data(), &len, -1) == 0 && len > 0) ++i;
    }
  });
  event_close_receiver(bare_handle);

  // Full intake.
  static audit_log_context audit_log;
  if (initLogThread(&audit_log, AUDIT_LOG_ITEM, AUDIT_LOG_GENERATIONS, AUDIT_LOG_FILE_KIB,
                    AUDIT_LOG_ENTRY_KIB, AUDIT_LOG_MAX_QUEUED) != 0)
    std::fputs("no audit log\n", stderr);
  auto *ui = new kova_test::Listener("ui");
  auto *alerts = new kova_test::Listener("alerts.ui");
  for (int i = 1; i <= 6; ++i) kova_test::add_bare_subscription(i, {0, 1, 2, 3, 4}, n);
  kova_intake intake;
  intake.audit_log = &audit_log;
  int handle = event_register_receiver(kCode);
  settle_listener_folder();
  // The audit lines are written within the timed run, as the floor's are.
  run_time intake_t = timed_run(n, [&] {
    for (int i = 0; i < n;) {
      size_t len = buf.size();
      if (event_receive(handle, nullptr, buf.data(), &len, -1) == 0 && len > 0) {
        kova_intake_process_event(&intake, buf.data(), len);
        ++i;
      }
    }
    flushLog(&audit_log);
  });
  event_close_receiver(handle);
  // The listener reads on its own thread: give it time for the last ones.
  test_util::wait_for([&] { return ui->messages().size() >= size_t(n); });
  const size_t listener_got = ui->messages().size();

  // Floor: the same events, only the system calls each of them needs.
  int event_type = 0;
  const kova_event_text text = made_event(chassis_record(1), &event_type);
  const std::string line = "2026-01-01T00:00:00Z " + *text + "\n";
  std::vector<std::string> listeners{ui->path()};
  if (event_type == 4) listeners.push_back(alerts->path());
  const std::string floor_log = std::string(em_paths::kStorageDir) + "/floor.log";
  int audit_fd = open(floor_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int floor_handle = event_register_receiver(kCode);
  run_time floor_t = timed_run(n, [&] {
    for (int i = 0; i < n;) {
      size_t len = buf.size();
      if (event_receive(floor_handle, nullptr, buf.data(), &len, -1) == 0 && len > 0) {
        floor_event(audit_fd, line, listeners, *text);
        ++i;
      }
    }
  });
  event_close_receiver(floor_handle);
  close(audit_fd);
  unlink(floor_log.c_str());

  std::printf("events:             %d (text %zu bytes, %zu listener(s) get it)\n", n, text->size(),
              listeners.size());
  print_loop("bare receive:", n, bare, "receive only");
  print_loop("floor:", n, floor_t, "receive, audit append, connect/write/close per listener");
  print_loop("intake:", n, intake_t, "audit log, 2 listener sockets, 6 queues");
  std::printf("ratio intake/floor: %.3f (goal: at least 0.5)\n", floor_t.wall / intake_t.wall);
  std::printf("ratio intake/bare:  %.3f\n", bare.wall / intake_t.wall);
  std::printf("CPU per event floor/intake: %.3f receiving thread, %.3f process\n",
              floor_t.thread_cpu / intake_t.thread_cpu, floor_t.process_cpu / intake_t.process_cpu);
  std::printf("listener got:       %zu events from the intake\n", listener_got);
  delete ui;
  delete alerts;
  kova_test::release_bare_subscriptions();
  // Measured without listeners (they would keep what they receive here).
  test_util::run("rm -rf /tmp/kova_event_fifo");

  // Memory per queued event, m events of the kind above: with one
  // subscription (the queue element and the event's one text), and with
  // six (what each further queue adds: its element and a reference).
  const int m = 10000;
  std::string record = chassis_record(1);
  auto queued_bytes = [&](int subscriptions) {
    for (int i = 1; i <= subscriptions; ++i)
      kova_test::add_bare_subscription(i, {0, 1, 2, 3, 4}, m);
    flushLog(&audit_log);
    auto before = mallinfo2().uordblks;
    for (int i = 0; i < m; ++i)
      kova_intake_process_event(&intake, reinterpret_cast<const uint8_t *>(record.data()),
                                record.size());
    flushLog(&audit_log);
    auto after = mallinfo2().uordblks;
    kova_test::release_bare_subscriptions();
    return double(after - before) / m;
  };
  const double one = queued_bytes(1);
  const double six = queued_bytes(6);
  std::printf(
      "memory per queued event: %.0f bytes with one subscription (the shared text of "
      "%zu bytes included)\n",
      one, text->size());
  std::printf("each further queue adds: %.0f bytes per event (six subscriptions: %.0f bytes)\n",
              (six - one) / 5, six);
  stopLogThread(&audit_log);
  return 0;
}
