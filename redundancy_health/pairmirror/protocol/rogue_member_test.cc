// A rogue member of "em-sync" sends malformed and hostile messages to a
// real pairmirror on a one-node corosync. Each gets its error, nothing is
// written outside the replicated areas, and the daemon keeps serving.
#include <corosync/cpg.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <string>
#include <vector>

#include "redundancy_health/pairmirror/protocol/cpg_header.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"
#include "testing/corosync_node.h"
#include "testing/test_util.h"

namespace {

using namespace std::chrono_literals;

// The same number goes to the daemon as -x and to pairmirrorctl as --id; the two must agree or
// ctl() would not address the daemon under test.
constexpr int kServerId = 2111;
constexpr const char *kArea0 = "/mnt/part.persistent/replicated_by_active_em/";
// The daemon's own area. Areas 1 and 2 swap between sender and receiver, so the rogue names this
// folder as area 2, and its own area 1 is kArea2 on the daemon's side.
constexpr const char *kArea1 = "/mnt/part.persistent/replicated_by_this_em/";
constexpr const char *kArea2 = "/mnt/part.persistent/replicated_by_other_em/";
constexpr const char *kDebugLog = "/var/log/em-platform/debug.log";

struct Received {
  cpg_header hdr;
  std::vector<uint8_t> payload;
};

// Our own member of the group, speaking raw bytes.
class Rogue {
 public:
  // Returns false at the first step that fails. A handle already opened is then still closed by
  // the destructor.
  bool join() {
    cpg_callbacks_t cb{};
    cb.cpg_deliver_fn = &Rogue::deliver;
    if (cpg_initialize(&handle_, &cb) != CS_OK) return false;
    // deliver is static and gets its object back from this context, so it must be set before the
    // first cpg_dispatch.
    cpg_context_set(handle_, this);
    cpg_name name{};
    std::strcpy(name.value, "em-sync");
    // Counts the seven characters of "em-sync" without the terminating NUL.
    name.length = 7;
    if (cpg_join(handle_, &name) != CS_OK) return false;
    return cpg_fd_get(handle_, &fd_) == CS_OK;
  }
  ~Rogue() {
    if (handle_) cpg_finalize(handle_);
  }
  // Sends the bytes unchecked, so a test can send less than a header. The ASSERT returns from this
  // function only; the calling test runs on, marked as failed.
  void send_raw(const std::vector<uint8_t> &bytes) {
    iovec iov{const_cast<uint8_t *>(bytes.data()), bytes.size()};
    ASSERT_EQ(cpg_mcast_joined(handle_, CPG_TYPE_AGREED, &iov, 1), CS_OK);
  }
  // Puts an encoded header before the payload. Fields not given here, such as the result record,
  // stay zero.
  void send(uint32_t command, uint32_t xid, uint32_t sid, const std::vector<uint8_t> &payload = {},
            uint32_t magic = CPG_MSG_MAGIC) {
    cpg_header h{};
    h.magic = magic;
    h.command = command;
    h.exchange_id = xid;
    h.sequence_id = sid;
    std::vector<uint8_t> bytes(cpg_wire::kHeaderSize);
    cpg_wire::encode(h, bytes.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    send_raw(bytes);
  }
  // Waits for a message of the daemon with `command`.
  bool wait_for(uint32_t command, Received *out, std::chrono::seconds limit = 15s) {
    // Messages with another command are taken from the inbox and dropped on the way, so a test
    // must wait for messages in the order in which they arrive.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!inbox_.empty()) {
        Received r = std::move(inbox_.front());
        inbox_.pop_front();
        if (r.hdr.command == command) {
          if (out) *out = std::move(r);
          return true;
        }
      }
      // Checked only once the inbox is empty, so a message already delivered is still found after
      // the deadline. The poll below may overrun the limit by up to 100 ms.
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) cpg_dispatch(handle_, CS_DISPATCH_ALL);
    }
  }
  // Dispatches until the group has been quiet for 200 ms, then forgets all that came in, so that
  // late replies of one case are not taken for those of the next.
  void drain() {
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, 200) > 0) cpg_dispatch(handle_, CS_DISPATCH_ALL);
    inbox_.clear();
  }

 private:
  static void deliver(cpg_handle_t handle, const cpg_name *, uint32_t, uint32_t pid, void *msg,
                      size_t len) {
    void *ctx = nullptr;
    cpg_context_get(handle, &ctx);
    auto *self = static_cast<Rogue *>(ctx);
    // The group also delivers our own messages back to us; they are dropped by process id, which
    // is enough because all members run on one node. The length check must come before the header
    // is decoded.
    if (pid == uint32_t(getpid()) || len < cpg_wire::kHeaderSize) return;
    const auto *b = static_cast<const uint8_t *>(msg);
    // The payload is what follows the first 148 bytes: a message of 160 bytes leaves 12, one that
    // is only a header leaves an empty vector.
    self->inbox_.push_back({cpg_wire::decode(b), std::vector<uint8_t>(b + 148, b + len)});
  }
  cpg_handle_t handle_ = 0;
  int fd_ = -1;
  // Filled by deliver, which runs inside cpg_dispatch on the calling thread, and emptied by
  // wait_for and drain; it has no lock, so one thread must do all of this.
  std::deque<Received> inbox_;
};

// An update message; `area` in the sender's numbering.
std::vector<uint8_t> update_payload(uint32_t type, uint32_t begin, uint32_t end, uint32_t file_size,
                                    const std::string &path, const std::string &data = "",
                                    uint32_t area = 0) {
  // Positional: the struct has file_size before the range, while this function takes it after. The
  // second value marks the data as valid.
  update_wire::fields f{type, 1, area, 0, file_size, begin, end};
  uint8_t fixed[update_wire::kFixedSize];
  update_wire::encode_fixed(f, fixed);
  std::string bytes(reinterpret_cast<const char *>(fixed), sizeof fixed);
  bytes += path;
  // The NUL ends the path and the data starts right behind it. Without data the payload ends with
  // this NUL.
  bytes.push_back('\0');
  bytes += data;
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// One corosync node and one daemon serve all tests of the suite, so files, log and daemon state
// carry over from test to test. Only the rogue member and the exchange counter are new for each
// test.
class RogueMember : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    corosync_ = new test_support::CorosyncNode;
    ASSERT_TRUE(corosync_->start(&err)) << err;
    mkdir("/var/lib/em-platform", 0755);
    // A standby daemon starts no exchange of its own.
    test_util::write_file("/var/lib/em-platform/em.conf", "role=standby\nbay=2\nmate=1\n");
    for (const char *d : {"/mnt/part.persistent/replicated_by_active_em",
                          "/mnt/part.persistent/replicated_by_this_em",
                          "/mnt/part.persistent/replicated_by_other_em",
                          "/run/replicated_by_active_em", "/tmp/outside"})
      mkdir(d, 0755);
    // These 17 bytes are the range 0 to 17 that the pull through a link asks for later.
    test_util::write_file("/tmp/outside/secret", "outside the areas");
    test_util::write_file(std::string(kArea1) + "own.txt", "mine");
    symlink("/tmp/outside", (std::string(kArea0) + "link").c_str());
    std::vector<std::string> args =
        test_util::program_argv("redundancy_health/pairmirror/pairmirror");
    args.insert(args.end(), {"-x", std::to_string(kServerId)});
    std::vector<char *> argv = test_util::c_argv(args);
    daemon_ = fork();
    if (daemon_ == 0) {
      int fd = open("/tmp/pairmirror.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit ends the child without running the exit handlers and
      // flushing the buffers it copied from the test process.
      _exit(127);
    }
    // The tests may send only once the daemon is in the group, since a member does not get
    // messages sent before it joined.
    ASSERT_TRUE(test_util::wait_for([] { return log_has("Joined CPG group 'em-sync'"); }));
  }
  static void TearDownTestSuite() {
    // The check matters: if the setup stopped before the fork, daemon_ is still -1, and kill with
    // -1 would signal every process this one may signal.
    if (daemon_ > 0) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, nullptr, 0);
    }
    delete corosync_;
  }

  void SetUp() override {
    ASSERT_TRUE(rogue_.join());
    rogue_.drain();
  }

  static bool log_has(const std::string &text) {
    return test_util::read_file(kDebugLog).find(text) != std::string::npos;
  }
  // The log grows over the whole suite, so finding a text proves nothing about the current case.
  // Tests take the count before they send and then wait for it to rise.
  static size_t log_count(const std::string &text) {
    std::string log = test_util::read_file(kDebugLog);
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }
  // Waits until `text` appears once more than `before` times.
  static bool logged_again(const std::string &text, size_t before) {
    return test_util::wait_for([&] { return log_count(text) > before; }, 15s);
  }
  int ctl(const std::string &args, std::string *out = nullptr) {
    return test_util::run(test_util::program("tools/pairmirrorctl/pairmirrorctl") + " --id " +
                              std::to_string(kServerId) + " " + args + " 2>&1",
                          out);
  }
  void expect_still_serving() {
    // Signal 0 only tests that the process exists, which a hung daemon would pass too; the command
    // below must therefore also be answered.
    EXPECT_EQ(kill(daemon_, 0), 0) << "the daemon died";
    std::string out;
    EXPECT_EQ(ctl("diag stats=dump", &out), 0) << out;
  }

  static inline test_support::CorosyncNode *corosync_ = nullptr;
  static inline pid_t daemon_ = -1;
  Rogue rogue_;
  // Incremented before each use, so the first exchange of a test is 501.
  uint32_t xid_ = 500;
};

TEST_F(RogueMember, BrokenMessagesAreRejected) {
  const std::string invalid = "Invalid CPG message received";
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"short message", std::vector<uint8_t>(100, 0xFA)},
      {"wrong magic", {}},
      {"unknown command", {}},
  };
  {
    cpg_header h{};
    h.magic = 0xDEADBEEF;
    cases[1].bytes.resize(148);
    cpg_wire::encode(h, cases[1].bytes.data());
    // The magic is now right, which leaves the command as the one thing wrong in the third case.
    h.magic = CPG_MSG_MAGIC;
    h.command = 42;
    cases[2].bytes.resize(148);
    cpg_wire::encode(h, cases[2].bytes.data());
  }
  for (const Case &c : cases) {
    size_t before = log_count(invalid);
    rogue_.send_raw(c.bytes);
    EXPECT_TRUE(logged_again(invalid, before)) << c.name;
  }
  expect_still_serving();
}

TEST_F(RogueMember, HostileUpdateMessagesWriteNothingOutside) {
  // Each payload breaks one rule. For "beyond", the chunk 8 to 14 and its six bytes agree, but the
  // file ends at 10; for "past", six bytes come with a range of three.
  struct Case {
    const char *name;
    std::vector<uint8_t> payload;
    const char *error;
  } cases[] = {
      {"dotdot", update_payload(PUSH_REQ, 0, 1, 1, "../x", "x"),
       "Received malformed UPDATE_REQ message"},
      {"absolute", update_payload(PUSH_REQ, 0, 1, 1, "/etc/x", "x"),
       "Received malformed UPDATE_REQ message"},
      {"dotdot inside", update_payload(PUSH_DEL_REQ, 0, 0, 0, "a/../../x"),
       "Received malformed UPDATE_REQ message"},
      {"65,537-byte chunk", update_payload(PUSH_REQ, 0, 65537, 65537, "big"),
       "Chunk size in request header too large"},
      {"whole file, data past file_size", update_payload(PUSH_REQ, 0, 3, 3, "six", "abcdef"),
       "Received malformed UPDATE_REQ message"},
      {"data past the chunk", update_payload(PUSH_REQ, 0, 3, 100, "past", "abcdef"),
       "Received malformed UPDATE_REQ message"},
      {"chunk past file_size", update_payload(PUSH_REQ, 8, 14, 10, "beyond", "abcdef"),
       "Received malformed UPDATE_REQ message"},
      {"a pulled chunk nobody asked for", update_payload(PULL_ACK, 0, 4, 4, "unasked", "data"),
       "Received PULL_ACK for 'unasked' without a request"},
      {"a push into this EM's own area",
       update_payload(PUSH_REQ, 0, 4, 4, "own.txt", "evil", /*area=*/2),
       "Received PUSH_REQ for 'own.txt' in this EM's own area"},
      {"a delete in this EM's own area", update_payload(PUSH_DEL_REQ, 0, 0, 0, "own.txt", "", 2),
       "Received PUSH_DEL_REQ for 'own.txt' in this EM's own area"},
  };
  for (const Case &c : cases) {
    size_t before = log_count(c.error);
    // Each case is an exchange of its own, with a new id and a lock taken and released. No reply
    // is awaited before the update, because the group delivers one sender's messages in the order
    // sent.
    rogue_.send(MSG_LOCK_REQ, ++xid_, 0);
    rogue_.send(MSG_UPDATE_REQ, xid_, 1, c.payload);
    EXPECT_TRUE(logged_again(c.error, before)) << c.name;
    rogue_.send(MSG_LOCK_REL, xid_, 0);
    rogue_.drain();
  }
  // The places the bad paths would lead to: from area 0, both "../x" and "a/../../x" end at
  // /mnt/part.persistent/x.
  for (const char *p : {"/mnt/part.persistent/x", "/etc/x", "/mnt/x", "/x"})
    EXPECT_FALSE(test_util::wait_for([&] { return access(p, F_OK) == 0; }, 0ms)) << p;
  for (const char *name : {"six", "past", "beyond", "unasked"})
    EXPECT_NE(access((std::string(kArea0) + name).c_str(), F_OK), 0) << name;
  EXPECT_EQ(test_util::read_file(std::string(kArea1) + "own.txt"), "mine");
  expect_still_serving();
}

TEST_F(RogueMember, SymbolicLinksAreReplacedOrRefusedNeverFollowed) {
  // area0/link -> /tmp/outside. A write there replaces the link by a real
  // folder; nothing is written outside.
  rogue_.send(MSG_LOCK_REQ, ++xid_, 0);
  rogue_.send(MSG_UPDATE_REQ, xid_, 1, update_payload(PUSH_REQ, 0, 4, 4, "link/evil", "evil"));
  Received ack;
  ASSERT_TRUE(rogue_.wait_for(MSG_UPDATE_ACK, &ack));
  EXPECT_EQ(ack.hdr.result.failed, 0) << ack.hdr.result.reason;
  EXPECT_NE(access("/tmp/outside/evil", F_OK), 0);
  struct stat st;
  // lstat does not follow links, so a link to a folder would fail the S_ISDIR check below.
  ASSERT_EQ(lstat((std::string(kArea0) + "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(test_util::read_file(std::string(kArea0) + "link/evil"), "evil");
  rogue_.send(MSG_LOCK_REL, xid_, 0);

  // A delete through a link finds no file of the area; one of the link
  // itself removes the link.
  ASSERT_EQ(symlink("/tmp/outside", (std::string(kArea0) + "link2").c_str()), 0);
  rogue_.send(MSG_LOCK_REQ, ++xid_, 0);
  rogue_.send(MSG_UPDATE_REQ, xid_, 1, update_payload(PUSH_DEL_REQ, 0, 0, 0, "link2/secret"));
  ASSERT_TRUE(rogue_.wait_for(MSG_UPDATE_ACK, &ack));
  EXPECT_EQ(ack.hdr.result.failed, 0) << ack.hdr.result.reason;
  EXPECT_EQ(test_util::read_file("/tmp/outside/secret"), "outside the areas");
  // Same exchange, next sequence number: the lock taken for the first delete is still held.
  rogue_.send(MSG_UPDATE_REQ, xid_, 2, update_payload(PUSH_DEL_REQ, 0, 0, 0, "link2"));
  ASSERT_TRUE(rogue_.wait_for(MSG_UPDATE_ACK, &ack));
  EXPECT_EQ(ack.hdr.result.failed, 0) << ack.hdr.result.reason;
  // lstat looks at the link itself, so this shows that the link is gone, whatever its target.
  EXPECT_NE(lstat((std::string(kArea0) + "link2").c_str(), &st), 0);
  EXPECT_EQ(test_util::read_file("/tmp/outside/secret"), "outside the areas");
  rogue_.send(MSG_LOCK_REL, xid_, 0);

  // A pull is never served through a link.
  ASSERT_EQ(symlink("/tmp/outside", (std::string(kArea0) + "link3").c_str()), 0);
  rogue_.send(MSG_LOCK_REQ, ++xid_, 0);
  rogue_.send(MSG_UPDATE_REQ, xid_, 1, update_payload(PULL_REQ, 0, 17, 0, "link3/secret"));
  ASSERT_TRUE(rogue_.wait_for(MSG_UPDATE_ACK, &ack));
  // Guards the index below; an ASSERT because a shorter payload would be read past its end.
  ASSERT_GT(ack.payload.size(), update_wire::kFixedSize);
  EXPECT_EQ(ack.payload[update_wire::kDataValidOffset], 0) << "data read through a link";
  rogue_.send(MSG_LOCK_REL, xid_, 0);
  expect_still_serving();
}

// The reply a peer owes to a push or delete request: the same fixed part
// and path with the reply type, no data.
std::vector<uint8_t> plain_reply(const Received &req) {
  // Copies up to and including the NUL of the path and leaves out any data. The request must
  // contain that NUL, or the end iterator would pass the end of the payload.
  std::vector<uint8_t> reply(
      req.payload.begin(),
      std::find(req.payload.begin() + update_wire::kPathOffset, req.payload.end(), 0) + 1);
  // Relies on each reply type being numbered one above its request.
  reply[update_wire::kTypeOffset] += 1;
  return reply;
}

TEST_F(RogueMember, PulledChunksMustAnswerTheirRequest) {
  // The daemon syncs; our listing offers a file in our own area (letter P),
  // which it pulls. Our answer then names something else.
  struct Case {
    const char *name;
    uint32_t area;  // ours: 1 is our own area (the daemon's 2)
    std::string path;
    uint32_t begin, end;
    bool matches;
  } cases[] = {
      {"another area: the daemon's own file", 2, "own.txt", 0, 4, false},
      {"another path", 1, "other.txt", 0, 4, false},
      {"another range", 1, "bait-3.txt", 0, 2, false},
      {"the chunk asked for", 1, "bait-4.txt", 0, 4, true},
  };
  // Numbers the bait files from 1. The third and fourth cases spell out bait-3.txt and bait-4.txt,
  // so the order of the table must not change without them.
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bait = "bait-" + std::to_string(++n) + ".txt";
    // ctl blocks until the exchange is over, while this thread has to play the peer that lets it
    // go on. If an ASSERT leaves the loop early, the future's destructor still waits for the
    // command.
    auto sync = std::async(std::launch::async, [&] {
      std::string out;
      int rc = ctl("sync", &out);
      return std::make_pair(rc, out);
    });
    Received req;
    ASSERT_TRUE(rogue_.wait_for(MSG_LISTING_REQ, &req));
    std::string line = "P " + std::string(40, 'a') + " 00000000 00000004 G " + bait;
    std::vector<uint8_t> listing(line.begin(), line.end());
    // The listing must end with a NUL, or the exchange would end before any pull.
    listing.push_back(0);
    rogue_.send(MSG_LISTING_ACK, req.hdr.exchange_id, 0, listing);
    // Pushes of the daemon's own files come first; we take them.
    for (;;) {
      ASSERT_TRUE(rogue_.wait_for(MSG_UPDATE_REQ, &req));
      if (le::get_u32(req.payload.data()) == PULL_REQ) break;
      // Unanswered pushes would hold up the exchange, so each is acknowledged under its own
      // exchange and sequence ids.
      rogue_.send(MSG_UPDATE_ACK, req.hdr.exchange_id, req.hdr.sequence_id, plain_reply(req));
    }
    std::string asked(reinterpret_cast<const char *>(req.payload.data()) +
                      update_wire::kPathOffset);
    EXPECT_EQ(asked, bait);
    // The data fits the range that is named: 0 to 2 sends "go", 0 to 4 sends "good". The chunk is
    // thus sound in itself and wrong only against the request.
    std::string data = std::string("good").substr(0, c.end - c.begin);
    rogue_.send(MSG_UPDATE_ACK, req.hdr.exchange_id, req.hdr.sequence_id,
                update_payload(PULL_ACK, c.begin, c.end, 4, c.path, data, c.area));
    auto [rc, out] = sync.get();
    // Our area 1 is the daemon's area 2, so an accepted pull lands here under the bait's name.
    std::string written = std::string(kArea2) + bait;
    if (c.matches) {
      EXPECT_EQ(rc, 0) << out;
      EXPECT_EQ(test_util::read_file(written), "good");
    } else {
      EXPECT_EQ(rc, 1) << out;
      EXPECT_NE(out.find("not matching the outstanding request"), std::string::npos) << out;
      EXPECT_NE(access(written.c_str(), F_OK), 0);
    }
    rogue_.drain();
  }
  // The first two cases named these files; neither may have been changed or created.
  EXPECT_EQ(test_util::read_file(std::string(kArea1) + "own.txt"), "mine");
  EXPECT_NE(access((std::string(kArea2) + "other.txt").c_str(), F_OK), 0);
  expect_still_serving();
}

TEST_F(RogueMember, BadListingsEndTheExchange) {
  auto start_sync = [&] {
    return std::async(std::launch::async, [&] {
      std::string out;
      int rc = ctl("sync", &out);
      return std::make_pair(rc, out);
    });
  };
  // Not NUL-terminated: the exchange ends at once.
  auto sync = start_sync();
  Received req;
  ASSERT_TRUE(rogue_.wait_for(MSG_LISTING_REQ, &req));
  std::string line = "A " + std::string(40, 'a') + " 00000000 00000001 G x";
  rogue_.send(MSG_LISTING_ACK, req.hdr.exchange_id, 0,
              std::vector<uint8_t>(line.begin(), line.end()));
  auto [rc, out] = sync.get();
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("Received malformed CPG message"), std::string::npos) << out;

  // Bad lines are recorded; no update is sent and the time-out ends it.
  size_t before = log_count("Detected short sync state timeout");
  size_t skips = log_count("SKIP_IF_CANCELED triggered");
  sync = start_sync();
  ASSERT_TRUE(rogue_.wait_for(MSG_LISTING_REQ, &req));
  // Ends with a NUL this time, so the listing as a whole is accepted and only its line, with the
  // letter B, is bad.
  std::string bad = "B " + std::string(40, 'a') + " 00000000 00000001 G x";
  std::vector<uint8_t> payload(bad.begin(), bad.end());
  payload.push_back(0);
  rogue_.send(MSG_LISTING_ACK, req.hdr.exchange_id, 0, payload);
  auto [rc2, out2] = sync.get();
  EXPECT_EQ(rc2, 1);
  // The recorded "Malformed enty" stops the exchange before any update.
  EXPECT_GT(log_count("SKIP_IF_CANCELED triggered"), skips);
  EXPECT_GT(log_count("Detected short sync state timeout"), before);
  EXPECT_NE(out2.find("Operation timed out"), std::string::npos) << out2;
  // Nothing was dispatched since the listing request arrived, so this also finds an update sent
  // while the exchange was still running.
  EXPECT_FALSE(rogue_.wait_for(MSG_UPDATE_REQ, nullptr, 1s));
  expect_still_serving();
}

}  // namespace
