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
  kTooLarge,   // the request is over the size limit (not sent, or refused)
};

struct Reply {
  CallError error = CallError::kNone;
  int sys_errno = 0;           // errno behind kConnect / kIo / kProtocol
  int32_t status = 0;          // the callback's return value (or the server's own, cmd_frame.h)
  std::vector<uint8_t> payload;
  int server_id = 0;           // the id the call went to
  uint32_t request_size = 0;   // the size of the request payload
  std::string describe() const;  // a readable error text for kConnect..kTooLarge
};

// Sends one message to server `server_id` and waits for the reply;
// timeout_ms < 0 waits without limit (update requests may wait long).
// Thread-safe; opens one connection per call. The server's own refusals
// (cmd_frame.h statuses -7 to -11) come back as errors: too large →
// kTooLarge, peer not admitted or server busy → kConnect (EACCES, EBUSY),
// bad frame or oversized reply → kProtocol (EPROTO, EMSGSIZE).
Reply call(int server_id, uint32_t msg_type, const void *msg, uint32_t size,
           int timeout_ms = -1);

}  // namespace cmd_client
