// Requests that end before any exchange: unparseable payloads and the
// refusals, with the record the client gets and what the log shows.
#include "redundancy_health/pairmirror/update/execute_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "redundancy_health/pairmirror/frame/diag_params.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "testing/test_util.h"

namespace {

// The two areas differ in the role check: on a standby a request that touches this one is refused,
// whether it writes here or moves a file out, while the other accepts local updates in either
// role. Both constants end in a slash so that a file name can be appended directly.
constexpr const char *kArea0 = "/mnt/part.persistent/replicated_by_active_em/";
constexpr const char *kArea1 = "/mnt/part.persistent/replicated_by_this_em/";

// Calls on_sync_rpc_update straight from the test thread with no sync thread running, so the tests
// set the request fields of g_context without taking rpc_mutex.
class ExecuteRequest : public testing::Test {
 protected:
  // The mkdir results are ignored because the directories may be left from an earlier test. The
  // role goes back to active here since a preceding test may have ended as standby.
  void SetUp() override {
    init_context(&g_context);
    for (const char *d : {"/mnt/part.persistent/replicated_by_active_em",
                          "/mnt/part.persistent/replicated_by_this_em"})
      mkdir(d, 0755);
    set_role("active");
  }
  // Rewrites the whole configuration file. The table of refusals switches roles between requests
  // in one process, so it depends on the role being looked up afresh for each request.
  static void set_role(const char *role) {
    mkdir("/var/lib/em-platform", 0755);
    test_util::write_file("/var/lib/em-platform/em.conf",
                          std::string("role=") + role + "\nbay=1\nmate=2\n");
  }
  // Runs the request as the sync thread would and returns the record the
  // client would get.
  result_record run(const std::string &payload) {
    // The context keeps a bare pointer to the payload after this method returns, so the bytes live
    // in the fixture and not in the argument, which may be a temporary.
    payload_ = payload;
    g_context.rpc_stage = RPC_REQUESTING;  // posted as a client posts it
    g_context.rpc_progress = RPC_QUEUED;
    // data() is not null even for an empty string. An empty payload is therefore taken up and
    // fails in parsing, instead of being passed over as no waiting request.
    g_context.current_rpc_msg = payload_.data();
    g_context.current_rpc_size = uint32_t(payload_.size());
    on_sync_rpc_update(&g_context);
    // A refusal has to complete the request as well: on_rpc_update sleeps until it sees this
    // stage, so a client would otherwise block.
    EXPECT_EQ(g_context.rpc_stage, RPC_COMPLETE);
    EXPECT_EQ(g_context.cur_state, ST_UNLOCKED);  // no exchange was locked
    // The outcome is read from rpc_result because on_sync_rpc_update resets a failed cpg_result
    // before it returns while unlocked.
    return g_context.rpc_result;
  }
  static std::string debug_log() { return test_util::read_file("/var/log/em-platform/debug.log"); }
  std::string payload_;
};

// A payload needs two NULs within its size. In "/a\0/b" the first is at index 2, which leaves 5 -
// 3 = 2 bytes, "/b", with no second one. The empty payload and the control bytes hold none at all.
TEST_F(ExecuteRequest, UnparseablePayloadsAreLoggedAsPrintableCopies) {
  struct Case {
    const char *name;
    std::string payload;
    std::string logged;
  } cases[] = {
      {"empty", "", "Bad RPC message data: size=0 []"},
      {"one NUL", std::string("/a\0/b", 5), "Bad RPC message data: size=5 [/a\\x00/b]"},
      {"200 control bytes", std::string(200, '\x01'),
       "Bad RPC message data: size=200 [" +
           [] {
             // Each control byte takes four characters in the copy. After 23 bytes it has 92, not
             // yet over 94, so a 24th is added and the copy stops at 96, while the logged size
             // still says 200.
             std::string s;
             for (int i = 0; i < 24; ++i) s += "\\x01";
             return s;
           }() +
           "]"},
  };
  for (const Case &c : cases) {
    result_record r = run(c.payload);
    EXPECT_TRUE(r.failed) << c.name;
    // Unparseable payloads are reported without RESULT_EXPECTED, unlike the refusals of
    // well-formed requests.
    EXPECT_FALSE(r.expected) << c.name;
    EXPECT_STREQ(r.reason, "Received unparseable RPC message") << c.name;
    EXPECT_NE(debug_log().find(c.logged), std::string::npos) << c.name << "\n" << c.logged;
  }
}

// The cases share one set of files, and each must fail without changing it; a request that wrongly
// succeeded would also upset the cases after it.
TEST_F(ExecuteRequest, RefusalsAndLocalFailures) {
  test_util::write_file(std::string(kArea0) + "TempUpdate_a", "new");
  test_util::write_file(std::string(kArea1) + "TempUpdate_b", "new");
  mkdir((std::string(kArea1) + "dir").c_str(), 0755);
  mkdir("/tmp/elsewhere", 0755);
  // The link leads to a directory that exists, so a request through it could really place a file
  // there if links were followed.
  symlink("/tmp/elsewhere", (std::string(kArea1) + "link").c_str());
  const std::string b = std::string(kArea1) + "TempUpdate_b";
  // Missing files show that the expected mark depends on the operation: ENOENT from a delete sets
  // it, the same error from a rename does not, and neither does EISDIR from a delete. When only
  // the source is in the shared area, the refusal names the source; otherwise the destination is
  // named, in the client's own spelling.
  struct Case {
    const char *name;
    const char *role;
    std::string src;
    // The link rule is stricter for a source, whose last component may not be a link either; a
    // destination may end in one. Dot-dot is resolved first: three steps up from the second area
    // reach the root, so that case ends at /tmp/x.
    std::string dst;
    bool expected;
    bool local_ok;
    std::string reason_start;
  } cases[] = {
      {"digest prefix", "active", std::string(kArea0) + "TempUpdate_a",
       std::string(kArea1) + ".$SyncDigest$f", true, false, "Could not update file '"},
      {"shared area on standby", "standby", std::string(kArea0) + "TempUpdate_a",
       std::string(kArea0) + "f", true, false,
       "Attempt to update shared replicated area while not active '"},
      {"delete of a missing file", "active", "", std::string(kArea1) + "nothing", true, false,
       "Could not delete file (No such file or directory): "},
      {"delete of a directory", "active", "", std::string(kArea1) + "dir", false, false,
       "Could not delete file (Is a directory): "},
      {"rename of a missing source", "active", std::string(kArea1) + "TempUpdate_none",
       std::string(kArea1) + "f", false, false,
       "Could not update file (No such file or directory): "},
      // The role check works on the canonical path's area, whatever its text.
      {"doubled slash on standby", "standby", b, "/mnt/part.persistent//replicated_by_active_em/x",
       true, false, "Attempt to update shared replicated area while not active '"},
      {"/run on standby", "standby", b, "/run/replicated_by_active_em/x", true, false,
       "Attempt to update shared replicated area while not active '"},
      {"dotdot on standby", "standby", b, std::string(kArea1) + "../replicated_by_active_em/x",
       true, false, "Attempt to update shared replicated area while not active '"},
      {"moving out of a shared area on standby", "standby", std::string(kArea0) + "TempUpdate_a",
       std::string(kArea1) + "x", true, false,
       "Attempt to update shared replicated area while not active '" + std::string(kArea0)},
      {"delete through /run on standby", "standby", "", "/run/replicated_by_active_em/y", true,
       false, "Attempt to update shared replicated area while not active '"},
      // Every path must lie inside one area, through no link.
      {"destination outside the areas", "active", b, "/tmp/x", true, false,
       "Could not update file (Path is not inside a replicated area): /tmp/x"},
      {"dotdot out of the areas", "active", b, std::string(kArea1) + "../../../tmp/x", true, false,
       "Could not update file (Path is not inside a replicated area): "},
      {"source outside the areas", "active", "/etc/hostname", std::string(kArea1) + "x", true,
       false, "Could not update file (Path is not inside a replicated area): /etc/hostname"},
      {"delete outside the areas", "active", "", "/tmp/elsewhere", true, false,
       "Could not update file (Path is not inside a replicated area): /tmp/elsewhere"},
      {"destination through a link", "active", b, std::string(kArea1) + "link/x", true, false,
       "Could not update file (Path goes through a symbolic link): " + std::string(kArea1) +
           "link/x"},
      {"source that is a link", "active", std::string(kArea1) + "link", std::string(kArea1) + "x",
       true, false,
       "Could not update file (Path goes through a symbolic link): " + std::string(kArea1) +
           "link"},
  };
  for (const Case &c : cases) {
    set_role(c.role);
    // An empty source makes the payload begin with a NUL, which selects the delete branch:
    // "\0/tmp/elsewhere\0" asks to delete /tmp/elsewhere.
    result_record r = run(c.src + '\0' + c.dst + '\0');
    EXPECT_TRUE(r.failed) << c.name;
    EXPECT_EQ(bool(r.expected), c.expected) << c.name;
    EXPECT_EQ(bool(r.local_ok), c.local_ok) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // reason may hold a path.
    EXPECT_EQ(std::string(r.reason).rfind(c.reason_start, 0), 0u) << c.name << ": " << r.reason;
    // The refusal went to its client; it does not pass for a failed
    // exchange later (the initial sync after a join looks at that).
    EXPECT_FALSE(g_context.cpg_result.failed) << c.name;
  }
  // Nothing was moved or made.
  EXPECT_EQ(test_util::read_file(std::string(kArea0) + "TempUpdate_a"), "new");
  EXPECT_EQ(test_util::read_file(b), "new");
  struct stat st;
  // These are the places where a wrongly accepted destination would appear, including the target
  // of the link. lstat also notices a dangling link.
  for (std::string p :
       {std::string("/tmp/x"), std::string("/tmp/elsewhere/x"), std::string(kArea1) + "x"})
    EXPECT_NE(lstat(p.c_str(), &st), 0) << p;
}

// The progress stays RPC_QUEUED throughout, so it is the stage and the null message that keep the
// request from being taken up.
TEST_F(ExecuteRequest, AWakeUpWithoutAWaitingRequestRunsNothing) {
  // The request was answered already, or none was posted: nothing is
  // executed, least of all an empty request.
  const size_t mark = debug_log().size();
  for (uint32_t stage : {RPC_IDLE, RPC_COMPLETE, RPC_PENDING}) {
    SCOPED_TRACE(rpc_stage_name(stage));
    g_context.rpc_stage = static_cast<rpc_stage_t>(stage);
    g_context.current_rpc_msg = nullptr;
    g_context.current_rpc_size = 0;
    g_context.rpc_progress = RPC_QUEUED;
    on_sync_rpc_update(&g_context);
    EXPECT_EQ(uint32_t(g_context.rpc_stage), stage);
    EXPECT_EQ(g_context.cur_state, ST_UNLOCKED);
    EXPECT_FALSE(g_context.cpg_result.failed);
  }
  EXPECT_EQ(debug_log().find("Bad RPC message data", mark), std::string::npos);
}

// The injected error is EDOM, hence the odd reason text. It replaces the rename call, so the
// source must still be in place, yet the digest is removed before the error is looked at.
TEST_F(ExecuteRequest, InjectedRenameFailureStillDropsTheDigestFile) {
  std::string dst = std::string(kArea1) + "target";
  std::string digest = std::string(kArea1) + ".$SyncDigest$target";
  test_util::write_file(std::string(kArea1) + "TempUpdate_t", "content");
  test_util::write_file(digest, "Digest-V1 1 1\n");
  pthread_mutex_lock(&g_diag_params.mutex);
  // The setting is compared with the canonical destination, so it has to be spelled that way.
  std::snprintf(g_diag_params.fail_rename_path, sizeof g_diag_params.fail_rename_path, "%s",
                dst.c_str());
  pthread_mutex_unlock(&g_diag_params.mutex);
  result_record r = run(std::string(kArea1) + "TempUpdate_t" + '\0' + dst + '\0');
  pthread_mutex_lock(&g_diag_params.mutex);
  // The setting is global to the process; left in place, it would fail later renames to the same
  // path.
  g_diag_params.fail_rename_path[0] = '\0';
  pthread_mutex_unlock(&g_diag_params.mutex);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(
      std::string(r.reason).rfind("Could not update file (Numerical argument out of domain)", 0),
      0u)
      << r.reason;
  EXPECT_EQ(test_util::read_file(std::string(kArea1) + "TempUpdate_t"), "content");
  struct stat st;
  // The digest file of the target must be gone although the target was never replaced.
  EXPECT_NE(stat(digest.c_str(), &st), 0);
}

}  // namespace
