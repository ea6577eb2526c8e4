// Fuzzes the command-socket callback with any message type and payload.
// Every input starts from the daemon's state at load: the settings the
// diagnostic commands change, the flight recorder, the counters, the exit
// flag and both logs are put back first, so a crash reproduces from its
// input alone.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/diag_params.h"
#include "redundancy_health/pairmirror/frame/dispatch.h"
#include "redundancy_health/pairmirror/frame/stats.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "testing/em_sandbox.h"

namespace {

void restore_load_state() {
  g_diag_params.cpg_send_fail = false;
  g_diag_params.statemachine_stuck = false;
  g_diag_params.fail_scan_path[0] = '\0';
  g_diag_params.fail_read_path[0] = '\0';
  g_diag_params.fail_write_path[0] = '\0';
  g_diag_params.fail_rename_path[0] = '\0';
  g_diag_params.max_log_size = 0;
  release_flight_recorder();
  g_flight_recorder.max_entries = kFlightRecorderDefaultEntries;
  g_flight_recorder.paused = false;
  // Zero, as at load, whatever counters the struct holds.
  stats.~sync_stats();
  new (&stats) sync_stats{};
  g_exit_daemon = false;
  unlink(kPrivateLogPath);
  unlink(kPrivateLogOldPath);
  em_sandbox::clear_debug_log();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  em_sandbox::enter();  // the private log and the debug log stay private
  init_context(&g_context);
  // No sync thread: update requests and "sync" must return at once.
  g_context.rpc_service_closed = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  restore_load_state();
  if (size < 1) return 0;
  uint32_t type = data[0] % 3;  // update request, diagnostic command, invalid
  cmd_rsp rsp{};
  on_rpc_notification(type, data + 1, static_cast<uint32_t>(size - 1), &rsp);
  std::free(rsp.payload);
  return 0;
}
