// pairmirrorctl: its command line, the record decoding and the exit status
// against a real command server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cmd_server.h"
#include "platform/result_record.h"
#include "tools/pairmirrorctl/ctl_args.h"
#include "tools/pairmirrorctl/ctl_run.h"
#include "tools/pairmirrorctl/record_text.h"

namespace pairmirrorctl {
namespace {

// Adds the program name that parse_args skips, so the cases list only what a user would type.
bool parse(std::vector<const char *> args, Request *req, std::string *error) {
  args.insert(args.begin(), "pairmirrorctl");
  return parse_args(static_cast<int>(args.size()), args.data(), req, error);
}

TEST(CtlArgsTest, CommandsBuildTheirPayloads) {
  struct Case {
    std::vector<const char *> args;
    int id;
    uint32_t type;
    std::string payload;
    bool record;
    bool json;
  };
  // Payloads with NUL bytes need explicit lengths, or the string would end at the first NUL. The
  // update has 17 + 1 + 6 + 1 = 25 bytes, the delete 1 + 6 + 1 = 8. The last case shows that
  // --raw-type changes the type but not the payload.
  const Case cases[] = {
      {{"diag", "stats=dump"}, 2006, 1, "stats=dump", false, false},
      {{"--id", "2100", "diag", "exit"}, 2100, 1, "exit", false, false},
      {{"update", "/tmp/TempUpdate_a", "/mnt/a"},
       2006,
       0,
       std::string("/tmp/TempUpdate_a\0/mnt/a\0", 25),
       true,
       false},
      {{"--json", "delete", "/mnt/a"}, 2006, 0, std::string("\0/mnt/a\0", 8), true, true},
      {{"sync"}, 2006, 0, std::string("\0\0", 2), true, false},
      {{"--raw-type", "7", "diag", "x"}, 2006, 7, "x", false, false},
  };
  for (const Case &c : cases) {
    Request req;
    std::string error;
    ASSERT_TRUE(parse(c.args, &req, &error)) << error;
    EXPECT_EQ(req.server_id, c.id);
    EXPECT_EQ(req.msg_type, c.type);
    EXPECT_EQ(req.payload, c.payload);
    EXPECT_EQ(req.expects_record, c.record);
    EXPECT_EQ(req.json, c.json);
  }
}

TEST(CtlArgsTest, UsageErrorsSayWhatIsWrong) {
  struct Case {
    std::vector<const char *> args;
    const char *error;
  };
  // The first case has no arguments at all; "12x" checks that trailing characters are refused, and
  // "--timeout 0" the lower limit of 1.
  const Case cases[] = {
      {{}, "no command given"},
      {{"--id"}, "--id needs a number"},
      {{"--id", "12x", "sync"}, "--id needs a number"},
      {{"--bogus", "sync"}, "unknown option --bogus"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"diag"}, "diag takes 1 argument"},
      {{"update", "a"}, "update takes 2 arguments"},
      {{"sync", "now"}, "sync takes 0 arguments"},
      {{"--timeout", "0", "sync"}, "--timeout needs a positive number of seconds"},
  };
  for (const Case &c : cases) {
    Request req;
    std::string error;
    EXPECT_FALSE(parse(c.args, &req, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(RecordTextTest, DecodesByOffsetAndPrintsBothForms) {
  // Built byte by byte, not from the struct, so the test pins the offsets themselves. The reason
  // starts at 12 and fills the remaining 116 of the 128 bytes.
  uint8_t bytes[128] = {};
  bytes[0] = 0;    // success
  bytes[1] = 1;    // local_ok
  bytes[4] = 1;    // failed
  // The other three bytes stay 0, so the value is 'N' in little-endian order and prints as that
  // letter.
  bytes[8] = 'N';  // peer_present, little-endian u32
  std::strcpy(reinterpret_cast<char *>(bytes + 12), "Could not \"rename\" /a\\b");
  Record r;
  ASSERT_TRUE(decode_record(bytes, sizeof bytes, &r));
  // One byte short must fail, and must leave r as it was, because the checks below print r from
  // the decode before.
  EXPECT_FALSE(decode_record(bytes, 127, &r));
  EXPECT_EQ(format_record_text(r),
            "success:      no\nlocal_ok:     yes\nremote_ok:    no\nexpected:     no\n"
            "failed:       yes\npeer_present: N\nreason:       Could not \"rename\" /a\\b\n");
  EXPECT_EQ(format_record_json(r),
            "{\"success\":false,\"local_ok\":true,\"remote_ok\":false,\"expected\":false,"
            "\"failed\":true,\"peer_present\":\"N\",\"reason\":\"Could not \\\"rename\\\" "
            "/a\\\\b\"}");

  // A reason that fills its field without a NUL stays inside it.
  std::memset(bytes + 12, 'z', 116);
  ASSERT_TRUE(decode_record(bytes, sizeof bytes, &r));
  EXPECT_EQ(r.reason, std::string(116, 'z'));
}

// A real command server whose answer each test chooses.
int g_status;
// Set before each run_ctl call; the server's callback reads both when the request arrives.
std::string g_payload;
// Ignores the request and returns g_status. An empty g_payload attaches nothing, which gives a
// reply of status only.
int answer(uint32_t, const void *, uint32_t, cmd_rsp *rsp) {
  if (!g_payload.empty()) {
    cmd_rsp_attach_payload(g_payload.data(), static_cast<uint32_t>(g_payload.size()), rsp);
  }
  return g_status;
}

// Starts a command server before each test and stops it afterwards, so run() is tested over a real
// connection.
class CtlRunTest : public ::testing::Test {
 protected:
  // The cases pass the same number as "--id 2991"; change both together.
  static constexpr int kId = 2991;
  void SetUp() override {
    server_ = cmd_server_create(kId, answer);
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(cmd_server_start(server_), 0);
  }
  void TearDown() override {
    // The thread handle is taken while the server still exists. Shutdown asks the thread to end,
    // the join waits for it, and only then can the server be destroyed without the thread still
    // using it.
    pthread_t t = cmd_server_thread(server_);
    cmd_server_shutdown(server_);
    pthread_join(t, nullptr);
    cmd_server_destroy(server_);
  }
  // Runs `args` against the server; returns the exit status and the output.
  int run_ctl(std::vector<const char *> args, std::string *out) {
    Request req;
    std::string error;
    EXPECT_TRUE(parse(args, &req, &error)) << error;
    char *buf = nullptr;
    size_t len = 0;
    // Output and errors share one stream, so a case can match text from either.
    FILE *f = open_memstream(&buf, &len);
    int rc = run(req, f, f);
    // open_memstream guarantees buf and len only after a flush or close, so the close comes before
    // the copy; the buffer is then ours to free.
    std::fclose(f);
    *out = std::string(buf, len);
    std::free(buf);
    return rc;
  }
  cmd_server *server_ = nullptr;
};

TEST_F(CtlRunTest, ExitStatusFollowsTheAnswer) {
  result_record ok;
  // Records come from the library that fills them in, so these cases also check that decode_record
  // agrees with that layout.
  storage_cfg_set_result(&ok, 0, nullptr);
  result_record bad;
  storage_cfg_set_result(&bad, RESULT_LOCAL_ERROR | RESULT_FILE_ERROR, "No such file");
  struct Case {
    std::vector<const char *> args;
    int status;
    std::string payload;
    int exit_status;
    const char *output_part;
  };
  // A record's own result sets exit 0 or 1 under status 0. "short" is 5 bytes, not 128, and gives
  // 2; the last case has status 6 and no payload, which must count as a rejection and not as a
  // malformed record.
  const Case cases[] = {
      {{"--id", "2991", "diag", "stats"}, 0, "", 0, "ok\n"},
      {{"--id", "2991", "diag", "bogus"}, 6, "", 1, "rejected (status 6)\n"},
      {{"--id", "2991", "--json", "diag", "bogus"}, 6, "", 1, "{\"status\":6}\n"},
      {{"--id", "2991", "sync"},
       0,
       std::string(reinterpret_cast<char *>(&ok), 128),
       0,
       "success:      yes\n"},
      {{"--id", "2991", "delete", "/x"},
       0,
       std::string(reinterpret_cast<char *>(&bad), 128),
       1,
       "reason:       No such file\n"},
      {{"--id", "2991", "sync"}, 0, "short", 2, "malformed reply"},
      {{"--id", "2991", "sync"}, 6, "", 1, "rejected (status 6)"},
  };
  for (const Case &c : cases) {
    g_status = c.status;
    g_payload = c.payload;
    std::string out;
    EXPECT_EQ(run_ctl(c.args, &out), c.exit_status) << c.args.back();
    EXPECT_NE(out.find(c.output_part), std::string::npos) << out;
  }
}

TEST_F(CtlRunTest, NoServerIsAConnectionError) {
  std::string out;
  // The fixture's server listens on 2991, so 2992 finds nobody to answer.
  EXPECT_EQ(run_ctl({"--id", "2992", "sync"}, &out), 2);
  EXPECT_TRUE(out.starts_with("pairmirrorctl: ")) << out;
}

}  // namespace
}  // namespace pairmirrorctl
