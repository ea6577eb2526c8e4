// Intake rate of kova_events: events per second from the bus through the
// intake (event object, audit log, two listener sockets, six subscription
// queues), against a bare loop that only receives the same events, in the
// same run. Also the heap memory that one queued event costs.
//
// Runs in its own private sandbox (like the tests); run as root:
//   build/bench/intake/kova_intake_bench [events]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/event_id.h"
#include "em_rest/events/kovaEventSubsystem/event_queue.h"
#include "em_rest/events/kovaEventSubsystem/kova_test_support.h"
#include "em_rest/events/kova_events_main/intake.h"
#include "platform/em_event.h"
#include "platform/event_bus.h"
#include "tests/support/em_sandbox.h"
#include "tests/support/test_util.h"

namespace {

constexpr uint32_t kCode = 0x40000101;

std::string chassis_record(int instance) {
  em_event_header h{50, 50, 7, instance, 0};
  return em_event_build(h, "{\"Severity\":\"OK\",\"Reason\":\"bench\"}");
}

// Sends `n` records on the bus from another thread while `receive_all`
// runs; returns the seconds `receive_all` took.
template <typename Fn>
double timed_run(int n, Fn receive_all) {
  std::string record = chassis_record(1);
  std::thread sender([&] {
    for (int i = 0; i < n; ++i) event_send(kCode, record.data(), record.size());
  });
  auto start = std::chrono::steady_clock::now();
  receive_all();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sender.join();
  return s;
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
  double bare_s = timed_run(n, [&] {
    for (int i = 0; i < n;) {
      size_t len = buf.size();
      if (event_receive(bare_handle, nullptr, buf.data(), &len, -1) == 0 && len > 0) ++i;
    }
  });
  event_close_receiver(bare_handle);

  // Full intake.
  static audit_log_context audit_log;
  if (initLogThread(&audit_log, "audit.log", 2, 4096, 4, 2048) != 0) std::fputs("no audit log\n", stderr);
  auto *ui = new kova_test::Listener("ui");
  auto *alerts = new kova_test::Listener("alerts.ui");
  for (int i = 1; i <= 6; ++i) kova_test::add_bare_subscription(i, {0, 1, 2, 3, 4}, n);
  kova_intake intake;
  intake.audit_log = &audit_log;
  int handle = event_register_receiver(kCode);
  double intake_s = timed_run(n, [&] {
    for (int i = 0; i < n;) {
      size_t len = buf.size();
      if (event_receive(handle, nullptr, buf.data(), &len, -1) == 0 && len > 0) {
        kova_intake_process_event(&intake, buf.data(), len);
        ++i;
      }
    }
  });
  flushLog(&audit_log);
  std::printf("events:            %d\n", n);
  std::printf("bare receive:      %.0f events/s\n", n / bare_s);
  std::printf("intake:            %.0f events/s (audit log, 2 listener sockets, 6 queues)\n",
              n / intake_s);
  std::printf("ratio intake/bare: %.3f\n", bare_s / intake_s);
  std::printf("listener got:      %zu events\n", ui->messages().size());
  delete ui;
  delete alerts;
  kova_test::release_bare_subscriptions();
  // Measured without listeners (they would keep what they receive here).
  test_util::run("rm -rf /tmp/kova_event_fifo");

  // Memory per queued event: one subscription, m events of the kind above.
  const int m = 10000;
  kova_test::add_bare_subscription(1, {0, 1, 2, 3, 4}, m);
  std::string record = chassis_record(1);
  flushLog(&audit_log);
  auto before = mallinfo2().uordblks;
  for (int i = 0; i < m; ++i) kova_intake_process_event(&intake, reinterpret_cast<const uint8_t *>(record.data()), record.size());
  flushLog(&audit_log);
  auto after = mallinfo2().uordblks;
  std::printf("memory per queued event: %.0f bytes (heap, event copy and queue element)\n",
              double(after - before) / m);
  kova_test::release_bare_subscriptions();
  stopLogThread(&audit_log);
  return 0;
}
