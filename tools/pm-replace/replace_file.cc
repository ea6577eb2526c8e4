#include "tools/pm-replace/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/cmd_client.h"
#include "platform/result_record.h"
#include "platform/unique_fd.h"

namespace pm_replace {

namespace {

// Step 1: the new content in a TempUpdate_ file in the destination's
// folder (the same file system, so the rename is atomic; the scan never
// lists TempUpdate_ files, so the half-written file never travels).
bool write_temp(const std::string &tmp, const std::string &content, bool is_private,
                std::string *error) {
  em_platform::UniqueFd fd(
      open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, is_private ? 0600 : 0644));
  if (!fd.valid()) {
    *error = "cannot create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  const char *p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot write " + tmp + ": " + std::strerror(errno);
      fd.reset();
      unlink(tmp.c_str());
      return false;
    }
    p += n;
    left -= size_t(n);
  }
  // The close counts: a copy whose close failed is not put in place.
  if (fsync(fd.get()) != 0 || fd.close() != 0) {
    *error = "cannot complete " + tmp + ": " + std::strerror(errno);
    fd.reset();
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

Result replace_file(const std::string &dst, const std::string &content, bool is_private,
                    int server_id) {
  size_t slash = dst.rfind('/');
  if (dst.empty() || dst[0] != '/' || slash == std::string::npos || slash + 1 == dst.size())
    return {Outcome::kNotDone, "the destination must be an absolute file path"};
  std::string tmp = dst.substr(0, slash + 1) + "TempUpdate_" + dst.substr(slash + 1) + "." +
                    std::to_string(getpid());
  std::string error;
  if (!write_temp(tmp, content, is_private, &error)) return {Outcome::kNotDone, error};

  // Step 2: the rename request, message type 0: "SRC\0DST\0".
  std::string request = tmp + '\0' + dst + '\0';
  cmd_client::Reply reply =
      cmd_client::call(server_id, 0, request.data(), uint32_t(request.size()));
  if (reply.error != cmd_client::CallError::kNone ||
      reply.payload.size() != sizeof(result_record)) {
    unlink(tmp.c_str());  // no answer: leave nothing behind
    return {Outcome::kNoDaemon, reply.error != cmd_client::CallError::kNone
                                    ? reply.describe()
                                    : "unexpected reply from pairmirror"};
  }

  // Step 3: the 128-byte result record. Whatever it says, the temp file is
  // not left behind: after a rename it is gone already, and after a refusal
  // or failure it is still ours.
  result_record r;
  std::memcpy(&r, reply.payload.data(), sizeof r);
  r.reason[sizeof r.reason - 1] = '\0';
  unlink(tmp.c_str());
  if (!r.local_ok) return {Outcome::kNotDone, r.reason};
  if (r.success && r.peer_present == 'Y') return {Outcome::kDoneOnBoth, ""};
  if (r.success) return {Outcome::kDoneHereOnly, "the peer EM is absent"};
  return {Outcome::kDoneHereOnly, std::string("the peer EM is not in line yet: ") + r.reason};
}

}  // namespace pm_replace
