// Replacing a replicated file safely through pairmirror: write the new
// content to a TempUpdate_ file beside the destination, ask the daemon to
// rename it over the destination, and read how both EMs fared.
#pragma once

#include <string>

namespace pm_replace {

enum class Outcome {
  kDoneOnBoth,    // in place here and on the peer
  kDoneHereOnly,  // in place here; the peer was absent or its sync failed
  kNotDone,       // nothing changed (the reason says why)
  kNoDaemon,      // the request did not reach pairmirror
};

struct Result {
  Outcome outcome;
  std::string reason;  // empty when done on both
};

// Replaces `dst` (an absolute path) with `content`, with mode 0600 when
// `is_private`, else 0644. Blocks until pairmirror has answered.
Result replace_file(const std::string &dst, const std::string &content, bool is_private,
                    int server_id = 2006);

}  // namespace pm_replace
