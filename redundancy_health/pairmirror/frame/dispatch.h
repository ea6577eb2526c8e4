// The command-socket callback of pairmirror: update requests and
// diagnostic commands.
#pragma once

#include <cstdint>

#include "platform/cmd_server.h"

// Message types.
inline constexpr uint32_t CMD_UPDATE_REQUEST = 0;
inline constexpr uint32_t CMD_DIAG = 1;

// Statuses returned to the client.
inline constexpr int kStatusHandled = 0;
inline constexpr int kStatusRejected = 6;

// Runs on a command-server thread, possibly on several at once. An update
// request blocks until the sync thread has an outcome; its 128-byte result
// record becomes the reply payload. Returns kStatusHandled or
// kStatusRejected.
int on_rpc_notification(uint32_t msg_type, const void *msg, uint32_t size, cmd_rsp *rsp);
