// Client-side errors: calls that fail before any server answers, and the
// readable texts of every error.
#include "platform/cmd_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/cmd_frame.h"

namespace {

using cmd_client::CallError;

// Relies on no socket existing for id 9999. The text ends with the C library's message for ENOENT.
TEST(CmdClient, NoServerWithThisId) {
  cmd_client::Reply r = cmd_client::call(9999, 0, "x", 1, 1000);
  EXPECT_EQ(r.error, CallError::kConnect);
  EXPECT_EQ(r.sys_errno, ENOENT);
  EXPECT_EQ(r.describe(), "no command server with id 9999 (connect: No such file or directory)");
}

// 65537 bytes is the smallest size refused. The same unserved id as above tells the two outcomes
// apart: kTooLarge can only come back if the size is checked before connecting.
TEST(CmdClient, OversizedRequestIsNeverSent) {
  std::vector<uint8_t> big(cmd_frame::kMaxPayload + 1);
  // No server exists: a connect attempt would report kConnect instead.
  cmd_client::Reply r = cmd_client::call(9999, 0, big.data(), uint32_t(big.size()));
  EXPECT_EQ(r.error, CallError::kTooLarge);
  EXPECT_EQ(r.describe(), "request of 65537 bytes exceeds the 65536-byte limit");
}

// The error and sys_errno together choose the text. ENOENT and ECONNREFUSED both read as a missing
// server, while EMFILE gets the general connect wording. EMSGSIZE means an oversized reply under
// kProtocol but an oversized request under kTooLarge.
TEST(CmdClient, DescribesEveryError) {
  struct Case {
    CallError error;
    int sys_errno;
    const char *want;
  } cases[] = {
      {CallError::kNone, 0, "ok"},
      {CallError::kConnect, ENOENT, "no command server with id 2006 (connect: No such file or directory)"},
      {CallError::kConnect, ECONNREFUSED, "no command server with id 2006 (connect: Connection refused)"},
      {CallError::kConnect, EACCES, "permission denied by command server 2006"},
      {CallError::kConnect, EBUSY, "command server 2006 is busy (too many open connections)"},
      {CallError::kConnect, EMFILE, "cannot connect to command server 2006 (connect: Too many open files)"},
      {CallError::kIo, ETIMEDOUT, "no reply from command server 2006 within the time limit"},
      {CallError::kIo, ECONNRESET, "command server 2006 closed the connection without a reply"},
      {CallError::kIo, EIO, "command server 2006: Input/output error"},
      {CallError::kProtocol, EBADMSG, "malformed reply from command server 2006"},
      {CallError::kProtocol, EMSGSIZE, "the reply of command server 2006 exceeds the 65536-byte limit"},
      {CallError::kProtocol, EPROTO, "command server 2006 did not understand the request"},
      {CallError::kTooLarge, EMSGSIZE, "request of 70000 bytes exceeds the 65536-byte limit"},
  };
  for (const Case &c : cases) {
    // A fresh Reply for each row keeps one case from leaking into the next. Both server_id and
    // request_size are filled in every time, although "ok" shows neither and only the kTooLarge
    // text shows the 70000.
    cmd_client::Reply r;
    r.server_id = 2006;
    r.request_size = 70000;
    r.error = c.error;
    r.sys_errno = c.sys_errno;
    EXPECT_EQ(r.describe(), c.want);
  }
}

}  // namespace
