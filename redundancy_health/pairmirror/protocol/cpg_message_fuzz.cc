// Everything a group member or a local client can make us parse: a CPG
// message, a listing, an update message and an update request.
#include <cstddef>
#include <cstdint>

#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/protocol/cpg_messages.h"
#include "redundancy_health/pairmirror/protocol/listing_exchange.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"
#include "redundancy_health/pairmirror/update/execute_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t *body = data + 1;
  size_t n = size - 1;
  switch (data[0] % 4) {
    case 0: {
      cpg_header h;
      (void)check_cpg_message(body, n, &h);
      break;
    }
    case 1: {
      static bool ready = [] {
        init_context(&g_context);
        return true;
      }();
      (void)ready;
      file_entry *list = nullptr;
      uint32_t count = 0;
      (void)parse_peer_listing(&g_context, body, n, &list, &count);
      free_file_entry_list(&list);
      break;
    }
    case 2: {
      const char *src, *dst;
      (void)parse_update_request(reinterpret_cast<const char *>(body), n, &src, &dst);
      (void)printable_request_copy(body, n);
      break;
    }
    default: {
      update_wire::parsed p;
      (void)update_wire::parse(body, n, &p);
      break;
    }
  }
  return 0;
}
