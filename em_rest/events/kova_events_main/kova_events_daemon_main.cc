/*
 * Starts the event service process and ends in the intake loop, which does not return. The command
 * server and the event receiver are created while the process still has a single thread; after the
 * process gate come the subscriptions, the audit log thread, the command server's start and the
 * service-root event. A failure up to the thread check is fatal, while a failed audit log thread
 * or command server start is logged and the daemon goes on.
 */
#include "em_rest/events/kova_events_main/kova_events_daemon_main.h"

#include <unistd.h>

#include <cstdlib>

#include "em_rest/events/kovaEventSubsystem/kova_assert.h"
#include "em_rest/events/kovaEventSubsystem/rpc_server.h"
#include "em_rest/events/kovaEventSubsystem/subscription_commands.h"
#include "em_rest/events/kovaEventSubsystem/subscription_store.h"
#include "em_rest/events/kova_events_main/intake.h"
#include "platform/cmd_server.h"
#include "platform/daemon.h"
#include "platform/event_bus.h"
#include "platform/threads.h"

namespace {

constexpr uint32_t kEventMask = 0x40000101;  // platform events for the REST event service
constexpr const char *kReceiverName = "kova_events_d";

// The initializers are positional, so their order must match the fields of kova_events_rpc_ops.
constexpr kova_events_rpc_ops kRpcOps = {
    on_create_kova_event_subscription, on_get_kova_event_subscription,
    on_update_kova_event_subscription, on_delete_kova_event_subscription,
    on_get_kova_event_subscriptions,
};

audit_log_context audit_log;

// A thread-sanitizer build runs one thread of the sanitizer's own from the
// start; it is not ours and does not count.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif
#else
constexpr int kSanitizerThreads = 0;
#endif

}  // namespace

void kova_events_daemon_main(void) {
  KOVA_LOG(6, "%s: started...", __func__);
  KOVA_LOG(6, "Daemon child PID: %lu", (unsigned long)getpid());

  cmd_server *server = kova_events_rpc_server_create(KOVA_EVENTS_CMD_SERVER_ID, &kRpcOps);
  EM_CHECK_NOT_NULL(server);

  int event_handle = event_register_receiver(kEventMask);
  if (event_handle == EVENT_HANDLE_BAD) EM_FAIL_VALUE("EVENT_HANDLE_BAD != event_handle", 0);
  event_name_receiver(event_handle, kReceiverName);

  // Lives as long as the process.
  auto *event_buf = static_cast<uint8_t *>(std::malloc(KOVA_EVENT_BUF_SIZE));
  if (event_buf == nullptr) EM_FAIL_VALUE("NULL != event_buf", 0);

  KOVA_LOG(6, "KOVA events daemon init complete (%lu)", (unsigned long)getpid());

  // No second thread may exist before this point.
  Log_Threads();
  // In a thread-sanitizer build a count of 2 less the sanitizer's 1 passes as 1.
  int thread_count = Thread_Count() - kSanitizerThreads;
  if (thread_count != 1) EM_FAIL_EXPECTED("1", "Thread_Count()", thread_count);

  event_ipc_client();
  daemon_signal_daemonize_complete();
  processgate_wait_stage(2, -1);
  FIPS_mode_set_based_on_kernel();

  // Must come before the command server starts and before the root event, which is queued for the
  // subscriptions loaded from storage.
  kova_event_subsystem_init();

  if (initLogThread(&audit_log, AUDIT_LOG_ITEM, AUDIT_LOG_GENERATIONS, AUDIT_LOG_FILE_KIB,
                    AUDIT_LOG_ENTRY_KIB, AUDIT_LOG_MAX_QUEUED) != 0) {
    KOVA_LOG(3, "Failed to create audit log thread");
  }

  int rc = cmd_server_start(server);
  if (rc != 0) KOVA_LOG(3, "cmd_server_start fails! errno=%d", rc);

  kova_intake intake;
  intake.audit_log = &audit_log;
  kova_intake_announce_root(&intake);
  // Whether or not the root event was made, the first received event gets an identifier of its
  // own.
  intake.reuse_event_id = false;
  kova_intake_loop(&intake, event_handle, event_buf);
}

// Needs no return statement, because kova_events_daemon_main is [[noreturn]].
int kova_events_daemon_entry(int, char **) { kova_events_daemon_main(); }
