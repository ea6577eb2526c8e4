// Client side of the command sockets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cmd_client {

enum class CallError {
  kNone = 0,
  kConnect,    // no server with this id, or the socket refused us
  kIo,         // the connection broke or timed out
  kProtocol,   // the reply was malformed
  kTooLarge,   // the request is over the size limit (never sent)
};

struct Reply {
  CallError error = CallError::kNone;
  int sys_errno = 0;           // errno behind kConnect / kIo
  int32_t status = 0;          // the callback's return value
  std::vector<uint8_t> payload;
  std::string describe() const;  // a readable error text for kConnect..kTooLarge
};

// Sends one message to server `server_id` and waits for the reply;
// timeout_ms < 0 waits without limit (update requests may wait long).
// Thread-safe; opens one connection per call.
Reply call(int server_id, uint32_t msg_type, const void *msg, uint32_t size,
           int timeout_ms = -1);

}  // namespace cmd_client
