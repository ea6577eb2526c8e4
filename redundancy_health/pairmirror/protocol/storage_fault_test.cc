// Storage faults (a full disk, an I/O error) in each storage call of a
// file update, through a test operations table: during an update pushed
// by the peer and during a client's update on this EM. Nothing is left
// half-written, the failure is reported with its error text, and the next
// exchange converges once the call works again. The state machine runs
// without corosync; a recording multicast stands in for the group.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result_record.h"
#include "platform/sys_ops.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "redundancy_health/pairmirror/protocol/exchange.h"
#include "redundancy_health/pairmirror/protocol/file_replacement.h"
#include "redundancy_health/pairmirror/protocol/membership.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"
#include "redundancy_health/pairmirror/protocol/update_transfer.h"
#include "redundancy_health/pairmirror/update/execute_request.h"
#include "testing/test_util.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSelf = 1;
constexpr uint32_t kPeer = 2;
constexpr uint32_t kPeersOwnArea = 1;  // arrives in this EM's area 2
const std::string kMirrorDir = std::string(kAreaRoots[2]) + "storage-fault";
const std::string kOwnDir = std::string(kAreaRoots[1]) + "storage-fault";

// ---- the faulty operations table

enum class op { write, pwrite, fsync, rename };

struct fault {
  op which;
  int error;
};
fault g_fault;
bool g_armed = false;

ssize_t faulty_write(int fd, const void *data, size_t n) {
  if (g_armed && g_fault.which == op::write) return errno = g_fault.error, -1;
  return em_platform::kSystemOps.write(fd, data, n);
}
ssize_t faulty_pwrite(int fd, const void *data, size_t n, off_t at) {
  if (g_armed && g_fault.which == op::pwrite) return errno = g_fault.error, -1;
  return em_platform::kSystemOps.pwrite(fd, data, n, at);
}
int faulty_fsync(int fd) {
  if (g_armed && g_fault.which == op::fsync) return errno = g_fault.error, -1;
  return em_platform::kSystemOps.fsync(fd);
}
int faulty_rename(const char *from, const char *to) {
  if (g_armed && g_fault.which == op::rename) return errno = g_fault.error, -1;
  return em_platform::kSystemOps.rename(from, to);
}

const em_platform::sys_ops kFaultyOps = {faulty_write,
                                         faulty_pwrite,
                                         faulty_fsync,
                                         faulty_rename,
                                         em_platform::kSystemOps.clock_gettime,
                                         em_platform::kSystemOps.second_ms};

const char *op_name(op o) {
  switch (o) {
    case op::write:
      return "write";
    case op::pwrite:
      return "pwrite";
    case op::fsync:
      return "fsync";
    case op::rename:
      return "rename";
  }
  return "?";
}

// ---- what the daemon multicasts

struct sent_message {
  uint32_t command;
  result_record result;
};
std::vector<sent_message> g_sent;

int recording_mcast(uint64_t, const struct iovec *iov, unsigned int) {
  cpg_header h = cpg_wire::decode(static_cast<const uint8_t *>(iov[0].iov_base));
  g_sent.push_back({h.command, h.result});
  return CS_OK;
}

std::string content(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i * 13 % 241);
  return s;
}

// Every name in `dir` with the content of each file.
std::vector<std::string> folder(const std::string &dir) {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string() + "=" +
                  std::to_string(test_util::read_file(e.path().string()).size()));
  std::sort(out.begin(), out.end());
  return out;
}

class StorageFault : public testing::Test {
 protected:
  void SetUp() override {
    mkdir("/var/lib/em-platform", 0755);
    test_util::write_file("/var/lib/em-platform/em.conf", "role=active\nbay=1\nmate=2\n");
    for (const std::string &d : {kMirrorDir, kOwnDir}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    discard_copies();
    drop_pending_updates(&g_context);
    init_context(&g_context);
    g_context.local_nodeid = kSelf;
    g_context.cpg_membership_flags = MEMBER_SELF | MEMBER_PEER;
    g_context.multicast = recording_mcast;
    g_armed = false;
  }
  void TearDown() override {
    g_armed = false;
    discard_copies();
    drop_pending_updates(&g_context);
    for (const std::string &d : {kMirrorDir, kOwnDir}) fs::remove_all(d);
  }

  static void feed(uint32_t command, uint32_t sender, uint32_t exchange, uint32_t sequence,
                   const std::string &payload = "") {
    cpg_header h{};
    h.magic = CPG_MSG_MAGIC;
    h.command = command;
    h.exchange_id = exchange;
    h.sequence_id = sequence;
    storage_cfg_set_result(&h.result, 0, nullptr);
    on_sync_state_change(&g_context, command, sender, &h,
                         reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
  }

  // One of the peer's exchanges that pushes `next` to "storage-fault/<name>"
  // in chunks of at most 65,536 bytes, the last one last, and releases its
  // lock. Returns the results of this EM's replies.
  static std::vector<result_record> peer_pushes(uint32_t exchange, const std::string &name,
                                                const std::string &next) {
    g_sent.clear();
    feed(MSG_LOCK_REQ, kPeer, exchange, 0);
    EXPECT_EQ(g_context.cur_state, ST_PEERLOCK);
    std::string path = "storage-fault/" + name;
    uint32_t sequence = 0;
    size_t begin = 0;
    do {
      size_t end = std::min(next.size(), begin + kMaxChunkSize);
      update_wire::fields f{};
      f.update_type = PUSH_REQ;
      f.data_valid = 1;
      f.area = kPeersOwnArea;
      f.file_size = uint32_t(next.size());
      f.begin_offs = uint32_t(begin);
      f.end_offs = uint32_t(end);
      std::string msg(update_wire::kFixedSize, '\0');
      update_wire::encode_fixed(f, reinterpret_cast<uint8_t *>(msg.data()));
      msg += path + '\0' + next.substr(begin, end - begin);
      feed(MSG_UPDATE_REQ, kPeer, exchange, ++sequence, msg);
      begin = end;
    } while (begin < next.size());
    feed(MSG_LOCK_REL, kPeer, exchange, sequence);
    EXPECT_EQ(g_context.cur_state, ST_UNLOCKED);
    std::vector<result_record> replies;
    for (const sent_message &m : g_sent) {
      EXPECT_EQ(m.command, uint32_t(MSG_UPDATE_ACK));
      replies.push_back(m.result);
    }
    return replies;
  }
};

void expect_same_record(const result_record &got, const result_record &want) {
  EXPECT_STREQ(got.reason, want.reason);
  EXPECT_EQ(got.failed, want.failed);
  EXPECT_EQ(got.success, want.success);
  EXPECT_EQ(got.local_ok, want.local_ok);
  EXPECT_EQ(got.remote_ok, want.remote_ok);
  EXPECT_EQ(got.expected, want.expected);
}

// A file of one chunk is written whole (write, fsync, rename); a larger one
// goes through a private copy (pwrite, then fsync and rename when its last
// chunk is in). Each storage call fails in turn with each error, over an
// existing file and for a new one.
TEST_F(StorageFault, PeerUpdateLeavesTheOldFileAndConvergesOnTheNextExchange) {
  struct Case {
    size_t new_size;
    op which;
  };
  const Case cases[] = {
      {1000, op::write},    {1000, op::fsync},   {1000, op::rename},
      {150000, op::pwrite}, {150000, op::fsync}, {150000, op::rename},
  };
  uint32_t exchange = 40;
  for (const Case &c : cases) {
    for (int error : {ENOSPC, EIO}) {
      for (bool existing : {true, false}) {
        SCOPED_TRACE(std::string(op_name(c.which)) + " fails with " + std::strerror(error) +
                     ", size " + std::to_string(c.new_size) +
                     (existing ? ", over an existing file" : ", new file"));
        const std::string name = "pushed.bin";
        const std::string local = kMirrorDir + "/" + name;
        fs::remove_all(kMirrorDir);
        fs::create_directories(kMirrorDir);
        const std::string old = content(70000, 'o');
        if (existing) test_util::write_file(local, old);
        const std::vector<std::string> before = folder(kMirrorDir);
        const std::string next = content(c.new_size, 'n');

        em_platform::scoped_sys_ops faulty(kFaultyOps);
        g_fault = {c.which, error};
        g_armed = true;
        std::vector<result_record> replies = peer_pushes(++exchange, name, next);
        g_armed = false;

        result_record want;
        storage_cfg_set_result(&want, RESULT_FILE_ERROR | RESULT_SYNC_ERROR,
                               "Unable to update file (%s): %s", std::strerror(error),
                               local.c_str());
        size_t failures = 0;
        for (const result_record &r : replies) {
          if (!r.failed) continue;
          ++failures;
          expect_same_record(r, want);
        }
        EXPECT_GE(failures, 1u) << "no reply reported the failure";
        EXPECT_EQ(folder(kMirrorDir), before) << "half-written or stray file";
        if (existing) {
          EXPECT_TRUE(test_util::read_file(local) == old) << "the old content changed";
        }

        // Space is back: the peer's next exchange pushes the file again.
        for (const result_record &r : peer_pushes(++exchange, name, next)) {
          EXPECT_FALSE(r.failed) << r.reason;
        }
        EXPECT_TRUE(test_util::read_file(local) == next) << "the file did not converge";
        EXPECT_EQ(folder(kMirrorDir).size(), 1u);
      }
    }
  }
}

// A client's update renames its temporary file over the destination on
// this EM before the exchange starts. A failed rename leaves both files as
// they were, answers the client with the rename's own error and starts no
// exchange; the client's retry succeeds and starts one.
TEST_F(StorageFault, ClientUpdateRenameFailsCleanlyAndTheRetryStartsTheExchange) {
  const std::string src = kOwnDir + "/TempUpdate_conf.json.1";
  const std::string dst = kOwnDir + "/conf.json";
  std::string request = src + '\0' + dst + '\0';
  for (int error : {ENOSPC, EIO}) {
    SCOPED_TRACE(std::strerror(error));
    test_util::write_file(dst, "old");
    test_util::write_file(src, "new");
    init_context(&g_context);
    g_context.local_nodeid = kSelf;
    g_context.cpg_membership_flags = MEMBER_SELF | MEMBER_PEER;
    g_context.multicast = recording_mcast;
    g_sent.clear();
    auto post = [&] {
      g_context.rpc_stage = RPC_REQUESTING;
      g_context.rpc_progress = RPC_QUEUED;
      g_context.current_rpc_msg = request.data();
      g_context.current_rpc_size = uint32_t(request.size());
      on_sync_rpc_update(&g_context);
    };

    {
      em_platform::scoped_sys_ops faulty(kFaultyOps);
      g_fault = {op::rename, error};
      g_armed = true;
      post();
      g_armed = false;
    }
    result_record want;
    storage_cfg_set_result(&want, END_NO_EXCHANGE | RESULT_LOCAL_ERROR,
                           "Could not update file (%s): %s", std::strerror(error), dst.c_str());
    EXPECT_EQ(g_context.rpc_stage, RPC_COMPLETE);
    expect_same_record(g_context.rpc_result, want);
    EXPECT_EQ(test_util::read_file(dst), "old");
    EXPECT_EQ(test_util::read_file(src), "new");
    EXPECT_TRUE(g_sent.empty()) << "an exchange started after the failed rename";

    post();
    EXPECT_EQ(test_util::read_file(dst), "new");
    EXPECT_FALSE(fs::exists(src));
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].command, uint32_t(MSG_LOCK_REQ));
    EXPECT_EQ(g_context.cur_state, ST_LOCKREQ);
  }
}

}  // namespace
