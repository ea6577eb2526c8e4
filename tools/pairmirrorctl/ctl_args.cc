/*
 * Turns argv into a Request: options first, then one command word, then exactly the arguments that
 * command takes, packed into the payload bytes to send. The request is built in a local and moved
 * to *out at the end, so a failed parse leaves *out unchanged and only sets *error.
 */
#include "tools/pairmirrorctl/ctl_args.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pairmirrorctl {
namespace {

// 64-bit on every target: a 32-bit long cannot hold UINT32_MAX.
bool parse_int(const char *text, long long min, long long max, long long *out) {
  // strtoll would accept "" as 0, so empty text is refused here; null means the option was the
  // last argument.
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

const char *usage() {
  return "usage: pairmirrorctl [--id N] [--json] [--timeout SECONDS] COMMAND\n"
         "commands:\n"
         "  diag TEXT        send a diagnostic command (e.g. stats=dump, log-size=4096, exit)\n"
         "  update SRC DST   move the prepared file SRC over DST, then synchronise\n"
         "  delete DST       delete DST, then synchronise\n"
         "  sync             synchronise only\n"
         "--id N selects the daemon's command server (default 2006); --json prints JSON.\n";
}

bool parse_args(int argc, const char *const *argv, Request *out, std::string *error) {
  Request req;
  // -1 means not given, as valid types start at 0.
  long long raw_type = -1;
  int i = 1;
  // Stops at the first word without "--", so later words such as "--x" are arguments of the
  // command.
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const char *opt = argv[i];
    const char *arg = i + 1 < argc ? argv[i + 1] : nullptr;
    long long v = 0;
    if (std::strcmp(opt, "--json") == 0) {
      req.json = true;
    } else if (std::strcmp(opt, "--id") == 0) {
      if (!parse_int(arg, INT_MIN, INT_MAX, &v)) {
        *error = "--id needs a number";
        return false;
      }
      req.server_id = static_cast<int>(v);
      ++i;
    } else if (std::strcmp(opt, "--timeout") == 0) {
      // The upper limit keeps the product below within int: 2147483 s becomes 2147483000 ms.
      if (!parse_int(arg, 1, INT_MAX / 1000, &v)) {
        *error = "--timeout needs a positive number of seconds";
        return false;
      }
      req.timeout_ms = static_cast<int>(v * 1000);
      ++i;
    } else if (std::strcmp(opt, "--raw-type") == 0) {  // test option: any message type
      if (!parse_int(arg, 0, UINT32_MAX, &raw_type)) {
        *error = "--raw-type needs a message type";
        return false;
      }
      ++i;
    } else {
      *error = std::string("unknown option ") + opt;
      return false;
    }
  }
  if (i >= argc) {
    *error = "no command given";
    return false;
  }
  const std::string cmd = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);
  auto want = [&](size_t n) {
    if (args.size() == n) return true;
    *error = cmd + " takes " + std::to_string(n) + (n == 1 ? " argument" : " arguments");
    return false;
  };
  if (cmd == "diag") {
    if (!want(1)) return false;
    req.msg_type = kTypeDiag;
    req.payload = args[0];
  } else if (cmd == "update") {
    if (!want(2)) return false;
    req.msg_type = kTypeUpdate;
    // Two NUL-terminated names: SRC "a" and DST "b" give the bytes a, 0, b, 0.
    req.payload = args[0] + '\0' + args[1] + '\0';
    req.expects_record = true;
  } else if (cmd == "delete") {
    if (!want(1)) return false;
    req.msg_type = kTypeUpdate;
    // An empty SRC marks a delete. The count constructor is needed because the literal "\0" would
    // convert to an empty string.
    req.payload = std::string(1, '\0') + args[0] + '\0';
    req.expects_record = true;
  } else if (cmd == "sync") {
    if (!want(0)) return false;
    req.msg_type = kTypeUpdate;
    // Both names empty: nothing to move or delete.
    req.payload = std::string(2, '\0');
    req.expects_record = true;
  } else {
    *error = "unknown command " + cmd;
    return false;
  }
  // Applied last so that it replaces only the type; payload and expects_record stay those of the
  // command.
  if (raw_type >= 0) req.msg_type = static_cast<uint32_t>(raw_type);
  *out = std::move(req);
  return true;
}

}  // namespace pairmirrorctl
