// The subscription command server on command socket 2203.
#pragma once

#include <cstdint>

#include "em_rest/events/kovaEventSubsystem/subscription_record.h"
#include "platform/cmd_server.h"

inline constexpr int KOVA_EVENTS_CMD_SERVER_ID = 2203;

// Command codes (message types).
enum kova_rpc_command : uint32_t {
  KOVA_RPC_CREATE = 0,
  KOVA_RPC_GET = 1,
  KOVA_RPC_GET_ALL = 2,
  KOVA_RPC_DELETE = 3,
  KOVA_RPC_UPDATE = 4,
};

// The handlers, in this order: create, get, update, delete, get-all. An
// empty slot makes its command answer 6.
struct kova_events_rpc_ops {
  int (*create)(const subscription_create_request *req, int64_t *id);
  int (*get)(int64_t id, subscription_record *out);
  int (*update)(const subscription_update_request *req);
  int (*remove)(int64_t id);
  int (*get_all)(subscription_record **array, int *count);
};

// Copies `ops` into the dispatcher's table and creates (does not start)
// the server. Returns the server, or nullptr (errno set). Main thread, at
// start-up, before cmd_server_start.
cmd_server *kova_events_rpc_server_create(int server_id, const kova_events_rpc_ops *ops);

// Copies `ops` into the dispatcher's table (nullptr empties it). Called by
// kova_events_rpc_server_create; before any command runs.
void kova_events_rpc_set_handlers(const kova_events_rpc_ops *ops);

// The server's callback: decodes the request (its length must equal the
// command's request size, else 22), calls the handler and attaches the
// reply payload when the handler returned 0. Returns the handler's result,
// 6 for an unknown code or an empty slot. Command-server threads.
int kova_events_rpc_dispatch(uint32_t code, const void *msg, uint32_t size, cmd_rsp *rsp);
