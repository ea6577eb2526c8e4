/*
 * Turns command messages into calls of the registered handlers and their results into replies. The
 * dispatcher picks a table row by command code and checks the request size; the row's function
 * then decodes the request, calls the handler and, on success, encodes what it returned. A
 * handler's error code goes back unchanged and without a payload. The handlers are shared by all
 * commands and are not locked, so they must be set before the server runs.
 */
#include "em_rest/events/kovaEventSubsystem/rpc_server.h"

#include <cstdlib>
#include <cstring>

#include "em_rest/events/kovaEventSubsystem/kova_assert.h"
#include "em_rest/events/kovaEventSubsystem/subscription_commands.h"

namespace {

// Written once at start-up before the server starts; read-only afterwards.
kova_events_rpc_ops rpc_handlers{};

using command_fn = int (*)(const uint8_t *msg, cmd_rsp *rsp);

int run_create(const uint8_t *msg, cmd_rsp *rsp) {
  if (rpc_handlers.create == nullptr) return KOVA_RPC_UNKNOWN_COMMAND;
  subscription_create_request req;
  decode_subscription_create_request(msg, &req);
  int64_t id = 0;
  int rc = rpc_handlers.create(&req, &id);
  if (rc != KOVA_RPC_OK) return rc;
  uint8_t out[SUBSCRIPTION_ID_REQUEST_SIZE];
  encode_subscription_id(id, out);
  cmd_rsp_attach_payload(out, sizeof out, rsp);
  return rc;
}

int run_get(const uint8_t *msg, cmd_rsp *rsp) {
  if (rpc_handlers.get == nullptr) return KOVA_RPC_UNKNOWN_COMMAND;
  // Zeroed first, so a field the handler leaves alone goes out as zero and not as leftover stack
  // contents.
  subscription_record rec{};
  int rc = rpc_handlers.get(decode_subscription_id(msg), &rec);
  if (rc != KOVA_RPC_OK) return rc;
  uint8_t out[SUBSCRIPTION_RECORD_SIZE];
  encode_subscription_record(rec, out);
  cmd_rsp_attach_payload(out, sizeof out, rsp);
  return rc;
}

int run_get_all(const uint8_t *, cmd_rsp *rsp) {
  if (rpc_handlers.get_all == nullptr) return KOVA_RPC_UNKNOWN_COMMAND;
  subscription_record *array = nullptr;
  int count = 0;
  int rc = rpc_handlers.get_all(&array, &count);
  // An empty list is a success without a payload. The array is released with free, so the handler
  // has to allocate it with malloc.
  if (rc != KOVA_RPC_OK || count <= 0) {
    std::free(array);
    return rc;
  }
  // The array itself becomes the reply: each record is rewritten in place
  // in its wire form (same size), then handed over to the server.
  static_assert(sizeof(subscription_record) == SUBSCRIPTION_RECORD_SIZE);
  for (int i = 0; i < count; ++i) {
    // Encoding goes through a separate buffer because source and target are the same memory;
    // writing directly could overwrite fields not yet read.
    uint8_t bytes[SUBSCRIPTION_RECORD_SIZE];
    encode_subscription_record(array[i], bytes);
    std::memcpy(reinterpret_cast<uint8_t *>(array) + size_t(i) * SUBSCRIPTION_RECORD_SIZE, bytes,
                sizeof bytes);
  }
  rsp->payload = array;
  rsp->payload_len = static_cast<uint32_t>(count) * SUBSCRIPTION_RECORD_SIZE;
  return rc;
}

int run_delete(const uint8_t *msg, cmd_rsp *) {
  if (rpc_handlers.remove == nullptr) return KOVA_RPC_UNKNOWN_COMMAND;
  return rpc_handlers.remove(decode_subscription_id(msg));
}

int run_update(const uint8_t *msg, cmd_rsp *) {
  if (rpc_handlers.update == nullptr) return KOVA_RPC_UNKNOWN_COMMAND;
  subscription_update_request req;
  decode_subscription_update_request(msg, &req);
  return rpc_handlers.update(&req);
}

// The row's position is its command code, and a request size of 0 means the message is not checked
// at all.
struct command_row {
  const char *name;
  uint32_t request_size;
  command_fn run;
};

// Indexed by command code.
constexpr command_row kCommands[] = {
    /* 0 KOVA_RPC_CREATE  */ {"create", SUBSCRIPTION_CREATE_REQUEST_SIZE, run_create},
    /* 1 KOVA_RPC_GET     */ {"get", SUBSCRIPTION_ID_REQUEST_SIZE, run_get},
    /* 2 KOVA_RPC_GET_ALL */ {"get-all", 0, run_get_all},
    /* 3 KOVA_RPC_DELETE  */ {"delete", SUBSCRIPTION_ID_REQUEST_SIZE, run_delete},
    /* 4 KOVA_RPC_UPDATE  */ {"update", SUBSCRIPTION_UPDATE_REQUEST_SIZE, run_update},
};
// A new last code without a row stops the build. The order of the rows is not checked.
static_assert(sizeof kCommands / sizeof kCommands[0] == KOVA_RPC_UPDATE + 1);

}  // namespace

void kova_events_rpc_set_handlers(const kova_events_rpc_ops *ops) {
  // The struct is copied, so the caller's need not outlive the call. Null clears the handlers.
  rpc_handlers = ops != nullptr ? *ops : kova_events_rpc_ops{};
}

cmd_server *kova_events_rpc_server_create(int server_id, const kova_events_rpc_ops *ops) {
  // Set before the server exists, so no command can arrive ahead of them.
  kova_events_rpc_set_handlers(ops);
  return cmd_server_create(server_id, kova_events_rpc_dispatch);
}

int kova_events_rpc_dispatch(uint32_t code, const void *msg, uint32_t size, cmd_rsp *rsp) {
  // The code is unsigned, so this one comparison keeps the index inside the table.
  if (code >= sizeof kCommands / sizeof kCommands[0]) return KOVA_RPC_UNKNOWN_COMMAND;
  const command_row &row = kCommands[code];
  // The get-all command carries no request; every other request has
  // exactly its record size.
  if (row.request_size != 0 && (size != row.request_size || msg == nullptr)) {
    KOVA_LOG(3, "KOVA event %s command refused: request of %u bytes, %u expected", row.name,
             size, row.request_size);
    return KOVA_RPC_INVALID_REQUEST;
  }
  return row.run(static_cast<const uint8_t *>(msg), rsp);
}
