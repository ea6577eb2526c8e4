// Command line of pairmirrorctl.
#pragma once

#include <cstdint>
#include <string>

namespace pairmirrorctl {

inline constexpr int kDefaultServerId = 2006;
inline constexpr uint32_t kTypeUpdate = 0;
inline constexpr uint32_t kTypeDiag = 1;

struct Request {
  int server_id = kDefaultServerId;
  bool json = false;
  int timeout_ms = -1;  // -1: wait as long as the daemon takes
  uint32_t msg_type = 0;
  std::string payload;          // bytes sent as they are
  bool expects_record = false;  // update/delete/sync: the reply is a result record
};

// Parses argv (without the program name handling: argv[0] is skipped).
// Returns true with *out filled, or false with a message in *error.
bool parse_args(int argc, const char *const *argv, Request *out, std::string *error);

// The usage text, ending with a newline.
const char *usage();

}  // namespace pairmirrorctl
