// Fuzzes the command-socket callback with any message type and payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/dispatch.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "tests/support/em_sandbox.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  em_sandbox::enter();  // the private log and the debug log stay private
  init_context(&g_context);
  // No sync thread: update requests and "sync" must return at once.
  g_context.rpc_service_closed = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint32_t type = data[0] % 3;  // update request, diagnostic command, invalid
  cmd_rsp rsp{};
  on_rpc_notification(type, data + 1, static_cast<uint32_t>(size - 1), &rsp);
  std::free(rsp.payload);
  g_exit_daemon = false;  // "exit" only sets the flag
  g_flight_recorder.paused = false;
  return 0;
}
