// Fuzzes the command dispatcher with arbitrary codes and payloads. The
// handlers here run the request checks of the real commands but touch no
// list or storage.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "em_rest/events/kovaEventSubsystem/header_check.h"
#include "em_rest/events/kovaEventSubsystem/rpc_server.h"
#include "testing/em_sandbox.h"

namespace {

int check_create(const subscription_create_request *req, int64_t *id) {
  if (std::strlen(req->destination) >= sizeof req->destination) std::abort();
  *id = req->event_type_count;
  return kova_http_headers_ok(req->http_headers) ? 0 : 22;
}
int check_get(int64_t id, subscription_record *out) {
  out->id = id;
  return 0;
}
int check_update(const subscription_update_request *req) {
  if (std::strlen(req->http_headers) >= sizeof req->http_headers) std::abort();
  return kova_http_headers_ok(req->http_headers) ? 0 : 22;
}
int check_delete(int64_t) { return 8; }
int check_get_all(subscription_record **array, int *count) {
  *count = 2;
  *array = static_cast<subscription_record *>(std::calloc(2, sizeof(subscription_record)));
  return 0;
}

}  // namespace

// Refused requests are logged: keep the debug log in a private sandbox.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  em_sandbox::enter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const kova_events_rpc_ops ops = {check_create, check_get, check_update, check_delete,
                                          check_get_all};
  kova_events_rpc_set_handlers(&ops);
  em_sandbox::clear_debug_log();
  if (size < 1) return 0;
  uint32_t code = data[0] % 8;
  cmd_rsp rsp{};
  kova_events_rpc_dispatch(code, data + 1, uint32_t(size - 1), &rsp);
  std::free(rsp.payload);
  return 0;
}
