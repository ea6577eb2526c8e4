/*
 * Routes a command by its message type: an update request goes to on_rpc_update and its result
 * record is attached to the reply, while a diagnostic command goes to run_diag_command, whose
 * return value is the status.
 */
#include "redundancy_health/pairmirror/frame/dispatch.h"

#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/diag_commands.h"
#include "redundancy_health/pairmirror/update/rpc_update.h"

int on_rpc_notification(uint32_t msg_type, const void *msg, uint32_t size, cmd_rsp *rsp) {
  switch (msg_type) {
    case CMD_UPDATE_REQUEST: {
      // A null message becomes an empty string, while size is passed on unchanged.
      const char *request = msg != nullptr ? static_cast<const char *>(msg) : "";
      result_record result = on_rpc_update(request, size);
      EM_CHECK_ZERO(cmd_rsp_attach_payload(&result, sizeof result, rsp));
      // A failed update returns this status too; the failure is told in the attached record.
      return kStatusHandled;
    }
    case CMD_DIAG:
      return run_diag_command(static_cast<const char *>(msg), size);
    default:
      daemon_log(3, true, "received an invalid message %d", static_cast<int>(msg_type));
      return kStatusRejected;
  }
}
