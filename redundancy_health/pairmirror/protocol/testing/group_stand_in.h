// Test helper: the sync context of a test that runs the protocol without
// corosync, with a function of the test standing in for the group.
#pragma once

#include <sys/stat.h>
#include <sys/uio.h>

#include <cstdint>

#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"

// Makes the area roots, resets g_context and puts it in `state`, every
// message it sends going to `send` (which returns a cs_error_t).
inline void reset_context_without_group(sync_state_t state,
                                        int (*send)(uint64_t, const struct iovec *, unsigned int)) {
  mkdir("/mnt/part.persistent", 0755);
  for (const char *root : kAreaRoots) mkdir(root, 0755);
  init_context(&g_context);
  g_context.multicast = send;
  g_context.cur_state = state;
}
