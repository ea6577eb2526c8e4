// Everything a group member or a local client can make us parse: a CPG
// message, a listing, an update message and an update request with the
// check of its paths. The paths are checked in a private sandbox holding a
// fixed tree: area 0 with a folder "dir" and a symbolic link "link" to it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/protocol/area_paths.h"
#include "redundancy_health/pairmirror/protocol/cpg_receive.h"
#include "redundancy_health/pairmirror/protocol/listing_exchange.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"
#include "redundancy_health/pairmirror/update/execute_request.h"
#include "testing/em_sandbox.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  em_sandbox::enter();
  const std::string area0 = kAreaRoots[0];
  if ((mkdir(area0.c_str(), 0755) != 0 && errno != EEXIST) ||
      mkdir((area0 + "dir").c_str(), 0755) != 0 || symlink("dir", (area0 + "link").c_str()) != 0) {
    std::abort();
  }
  init_context(&g_context);
  return 0;
}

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
      storage_cfg_set_result(&g_context.cpg_result, 0, nullptr);  // each input starts clean
      file_entry *list = nullptr;
      uint32_t count = 0;
      (void)parse_peer_listing(&g_context, body, n, &list, &count);
      // Every entry kept is a chunk of at most 65,536 bytes in one of the
      // four areas, and the count says how many were kept.
      uint32_t kept = 0;
      for (const file_entry *e = list; e != nullptr; e = e->next, ++kept) {
        if (e->area > 3 || e->end_offs - e->begin_offs > 65536) std::abort();
      }
      if (kept != count) std::abort();
      free_file_entry_list(&list);
      break;
    }
    case 2: {
      const char *src, *dst;
      if (parse_update_request(reinterpret_cast<const char *>(body), n, &src, &dst)) {
        // A placed path is canonical and lies strictly below its area root.
        for (const char *path : {src, dst}) {
          area_path placed;
          if (resolve_area_path(path, true, &placed) != area_path_error::none) continue;
          const std::string &p = placed.path;
          if (placed.area > 3 ||
              p.compare(0, placed.relative_offset, kAreaRoots[placed.area]) != 0 ||
              !*placed.relative() || p.back() == '/' || p.find("//") != std::string::npos ||
              p.find("/./") != std::string::npos || p.find("/../") != std::string::npos ||
              canonical_path(p.c_str()) != p)
            std::abort();
        }
      }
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
