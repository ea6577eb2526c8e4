// The sync context, its enumerations, the command line and the result
// record layout.
#include "redundancy_health/pairmirror/frame/sync_context.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "redundancy_health/pairmirror/frame/daemon_main.h"

namespace {

TEST(SyncContextTest, InitContextSetsEveryInitialValue) {
  // Static because the context embeds the 64 KiB chunk buffer, which would otherwise sit on the
  // stack.
  static sync_context ctx;
  // The non-zero fill makes a field that init_context forgets show up, where fresh static storage
  // would already read as zero.
  std::memset(&ctx, 0x5a, sizeof ctx);
  init_context(&ctx);
  EXPECT_EQ(ctx.rpc_fd, -1);
  EXPECT_EQ(ctx.local_nodeid, 0u);
  EXPECT_EQ(ctx.cpg_handle, 0u);
  EXPECT_FALSE(ctx.cpg_initialized);
  EXPECT_EQ(ctx.last_idle_uptime, 0);
  EXPECT_EQ(ctx.cpg_membership_flags, 0u);
  // One sum covers four ids. A field left at the fill adds 0x5a5a5a5a, and one to four of these
  // never wrap to 0: four give 0x69696968.
  EXPECT_EQ(ctx.cur_exchange_id + ctx.cur_sequence_id + ctx.peer_exchange_id + ctx.peer_sequence_id,
            0u);
  EXPECT_FALSE(ctx.cur_exchange_em_is_active);
  EXPECT_FALSE(ctx.rpc_request_pending);
  EXPECT_EQ(ctx.cur_state, ST_UNLOCKED);
  EXPECT_EQ(ctx.resync_countdown, -1);
  EXPECT_EQ(ctx.consecutive_errors, 0);
  EXPECT_EQ(ctx.pending_updates, nullptr);
  EXPECT_EQ(ctx.rpc_stage, RPC_IDLE);
  EXPECT_EQ(ctx.current_rpc_msg, nullptr);
  EXPECT_EQ(ctx.current_rpc_size, 0u);
  EXPECT_EQ(ctx.waiting_rpc_count, 0u);
  EXPECT_FALSE(ctx.rpc_service_closed);
  for (const result_record *r : {&ctx.cpg_result, &ctx.rpc_result}) {
    // success would pass even on the leftover fill; the zero flags and the empty reason are what
    // show that the record was set.
    EXPECT_NE(r->success, 0);
    EXPECT_EQ(r->failed, 0);
    EXPECT_EQ(r->expected, 0);
    EXPECT_STREQ(r->reason, "");
  }
  EXPECT_EQ(pthread_mutex_lock(&ctx.rpc_mutex), 0);  // usable
  EXPECT_EQ(pthread_mutex_unlock(&ctx.rpc_mutex), 0);
}

TEST(SyncContextTest, EnumerationNamesWithFallback) {
  const std::vector<std::string> states = {"ST_UNLOCKED", "ST_LOCKREQ", "ST_PEERLOCK", "ST_LISTREQ",
                                           "ST_UPDATE",   "ST_DONE",    "ST_???"};
  // The last entry is the first value past the enumerators, so the loop also checks the bound of
  // the name table.
  for (uint32_t i = 0; i < states.size(); ++i) EXPECT_EQ(sync_state_name(i), states[i]);
  EXPECT_STREQ(sync_state_name(0xffffffffu), "ST_???");
  const std::vector<std::string> stages = {"RPC_IDLE",     "RPC_REQUESTING", "RPC_PENDING",
                                           "RPC_COMPLETE", "RPC_LOCAL_BUSY", "RPC_???"};
  for (uint32_t i = 0; i < stages.size(); ++i) EXPECT_EQ(rpc_stage_name(i), stages[i]);
}

TEST(SyncContextTest, UptimeIsSecondsSinceBoot) {
  int32_t up = get_uptime();
  EXPECT_GT(up, 0);
  struct sysinfo info;
  ASSERT_EQ(sysinfo(&info), 0);
  // The two clocks are read one after the other, so a second may tick over between them.
  EXPECT_LE(std::abs(long(info.uptime) - long(up)), 1L) << "the uptime that sysinfo gives";
  EXPECT_LE(get_uptime() - up, 1);
}

TEST(CommandLineTest, OnlyAnExactDashXRunsInTheForeground) {
  struct Case {
    std::vector<std::string> args;
    bool foreground;
    bool has_id;
    int id;
  };
  // The first argument must be exactly -x, so "-x5" and "-y -x" both leave foreground off. The
  // argument after it counts as an id even when it is not a number: "abc" gives id 0. A further
  // argument is ignored.
  const Case cases[] = {
      {{}, false, false, 0},
      {{"-x"}, true, false, 0},
      {{"-x", "2100"}, true, true, 2100},
      {{"-x", "abc"}, true, true, 0},
      {{"-x", "-7"}, true, true, -7},
      {{"-x", "2100", "extra"}, true, true, 2100},
      {{"-x5"}, false, false, 0},
      {{"-y", "-x"}, false, false, 0},
      {{"2100"}, false, false, 0},
  };
  for (const Case &c : cases) {
    std::vector<char *> argv{const_cast<char *>("pairmirror")};
    for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // argv ends with a null pointer, as main receives it, and argc leaves that entry out: "-x
    // 2100" gives four entries and an argc of 3.
    command_line cl = parse_command_line(static_cast<int>(argv.size() - 1), argv.data());
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(cl.foreground, c.foreground) << label;
    EXPECT_EQ(cl.has_server_id, c.has_id) << label;
    if (c.has_id) {
      EXPECT_EQ(cl.server_id, c.id) << label;
    }
  }
  // Parsing only returns its result; the globals must still hold their defaults after all the
  // cases.
  EXPECT_EQ(g_cmd_server_id, 2006);
  EXPECT_FALSE(g_foreground);
}

// The record is a wire format: check the bytes, not only the fields.
TEST(ResultRecordTest, FlagsAndReasonLandAtTheirOffsets) {
  struct Case {
    uint32_t flags;
    bool success, failed, expected;
  };
  // Each non-zero value here contains 0x02 or 0x04 and must give failed; only the two that also
  // contain 0x08 must give expected.
  for (const Case &c : {Case{0, true, false, false}, Case{0x02, false, true, false},
                        Case{0x04, false, true, false}, Case{0x12, false, true, false},
                        Case{0x14, false, true, false}, Case{0x22, false, true, false},
                        Case{0x2A, false, true, true}, Case{0x2C, false, true, true}}) {
    result_record rec;
    if (c.flags == 0) {
      storage_cfg_set_result(&rec, 0, nullptr);
    } else {
      storage_cfg_set_result(&rec, c.flags, "reason %d", 7);
    }
    uint8_t bytes[128];
    // Equal sizes keep the copy below within both objects and pin the record at 128 bytes.
    static_assert(sizeof rec == sizeof bytes);
    std::memcpy(bytes, &rec, sizeof bytes);
    EXPECT_EQ(bytes[0] != 0, c.success) << c.flags;
    EXPECT_EQ(bytes[3] != 0, c.expected) << c.flags;
    EXPECT_EQ(bytes[4] != 0, c.failed) << c.flags;
    const char *reason = reinterpret_cast<const char *>(bytes + 12);
    EXPECT_STREQ(reason, c.flags == 0 ? "" : "reason 7") << c.flags;
  }
  // The reason is cut to fit and stays NUL-terminated.
  result_record rec;
  std::string long_reason(300, 'r');
  storage_cfg_set_result(&rec, RESULT_LOCAL_ERROR, "%s", long_reason.c_str());
  // The result is one less than the field size only if the text fills the field up to a NUL in its
  // last byte. strnlen stays inside the field even if that NUL is absent.
  EXPECT_EQ(strnlen(rec.reason, sizeof rec.reason), sizeof rec.reason - 1);
}

}  // namespace
