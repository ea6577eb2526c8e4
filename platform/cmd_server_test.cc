// The command-socket server against real Unix sockets, driven by the client
// library and by raw sockets for what the client never sends.
#include "platform/cmd_server.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/cmd_client.h"
#include "platform/cmd_frame.h"
#include "platform/cmd_io.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "testing/test_util.h"

namespace {

using cmd_client::CallError;
using em_platform::UniqueFd;

constexpr int kId = 4242;

// Message types of the test server.
enum : uint32_t {
  kEcho = 0,         // replies with the request, status 0
  kReverse = 1,      // replies with the request reversed (buffer handed over), status 42
  kBlock = 2,        // waits at the gate, then status 7
  kHugeReply = 3,    // a reply over the size limit
  kNulAfterMsg = 4,  // status 0 when msg[size] is a NUL
};

// Callbacks held back by kBlock until the test opens the gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
} g_gate;
std::atomic<int> g_calls{0};

int on_echo(const uint8_t *msg, uint32_t size, cmd_rsp *rsp) {
  return cmd_rsp_attach_payload(msg, size, rsp) == 0 ? 0 : -1;
}
int on_reverse(const uint8_t *msg, uint32_t size, cmd_rsp *rsp) {
  auto *out = static_cast<uint8_t *>(std::malloc(size + 1));
  for (uint32_t i = 0; i < size; ++i) out[i] = msg[size - 1 - i];
  rsp->payload = out;
  rsp->payload_len = size;
  return 42;
}
int on_block(const uint8_t *, uint32_t, cmd_rsp *) {
  std::unique_lock<std::mutex> lock(g_gate.mu);
  ++g_gate.inside;
  g_gate.cv.notify_all();
  g_gate.cv.wait(lock, [] { return g_gate.open; });
  --g_gate.inside;
  return 7;
}
int on_huge_reply(const uint8_t *, uint32_t, cmd_rsp *rsp) {
  rsp->payload = std::calloc(cmd_frame::kMaxPayload + 1, 1);
  rsp->payload_len = cmd_frame::kMaxPayload + 1;
  return 0;
}
int on_nul_after_msg(const uint8_t *msg, uint32_t size, cmd_rsp *) {
  return msg[size] == 0 ? 0 : 1;
}

struct Handler {
  uint32_t type;
  int (*fn)(const uint8_t *msg, uint32_t size, cmd_rsp *rsp);
};
constexpr Handler kHandlers[] = {
    {kEcho, on_echo},
    {kReverse, on_reverse},
    {kBlock, on_block},
    {kHugeReply, on_huge_reply},
    {kNulAfterMsg, on_nul_after_msg},
};

int test_callback(uint32_t type, const void *msg, uint32_t size, cmd_rsp *rsp) {
  ++g_calls;
  for (const Handler &h : kHandlers)
    if (h.type == type) return h.fn(static_cast<const uint8_t *>(msg), size, rsp);
  return 6;
}

void open_gate() {
  std::lock_guard<std::mutex> lock(g_gate.mu);
  g_gate.open = true;
  g_gate.cv.notify_all();
}
bool wait_inside(int n) {
  std::unique_lock<std::mutex> lock(g_gate.mu);
  return g_gate.cv.wait_for(lock, std::chrono::seconds(30), [n] { return g_gate.inside >= n; });
}

std::string sock_path(int id = kId) {
  return cmd_io::socket_path(id);
}

void set_cmd_group(const char *group) {
  if (group) {
    mkdir("/var/lib/em-platform", 0755);
    test_util::write_file(em_paths::kConfigFile, std::string("cmd_group=") + group + "\n");
  } else {
    unlink(em_paths::kConfigFile);
  }
}

// A raw connection, for frames the client library never sends.
UniqueFd raw_connect(int id = kId) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path(id).c_str());
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}
bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

class CmdServerTest : public testing::Test {
 protected:
  void SetUp() override {
    g_calls = 0;
    std::lock_guard<std::mutex> lock(g_gate.mu);
    g_gate.open = false;
    g_gate.inside = 0;
  }
  void TearDown() override {
    open_gate();
    stop();
    set_cmd_group(nullptr);
  }
  // Creates and starts the test server.
  void start() {
    srv_ = cmd_server_create(kId, test_callback);
    ASSERT_NE(srv_, nullptr) << std::strerror(errno);
    ASSERT_EQ(cmd_server_start(srv_), 0);
  }
  void stop() {
    if (!srv_) return;
    cmd_server_shutdown(srv_);
    pthread_join(cmd_server_thread(srv_), nullptr);
    cmd_server_destroy(srv_);
    srv_ = nullptr;
  }
  cmd_server *srv_ = nullptr;
};

TEST_F(CmdServerTest, RoundTripsPayloadAndStatus) {
  start();
  std::string big(cmd_frame::kMaxPayload, 'z');
  struct Case {
    uint32_t type;
    std::string msg;
    int32_t want_status;
    std::string want_payload;
  } cases[] = {
      {kEcho, "hello", 0, "hello"},
      {kEcho, "", 0, ""},
      {kEcho, std::string("a\0b", 3), 0, std::string("a\0b", 3)},
      {kEcho, big, 0, big},  // exactly the limit, both ways
      {kReverse, "abc", 42, "cba"},
      {kNulAfterMsg, "no terminator sent", 0, ""},
      {77, "unknown type", 6, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    cmd_client::Reply r = cmd_client::call(kId, c.type, c.msg.data(), uint32_t(c.msg.size()), 5000);
    ASSERT_EQ(r.error, CallError::kNone) << r.describe();
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), c.want_payload);
  }
}

TEST_F(CmdServerTest, SocketIsRootOnlyByDefault) {
  start();
  struct stat st;
  ASSERT_EQ(stat(sock_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // Nothing of the private bind folder is left behind.
  std::string out;
  test_util::run(std::string("ls -A ") + em_paths::kRunDir, &out);
  EXPECT_EQ(out.find(".cmd-"), std::string::npos) << out;
}

TEST_F(CmdServerTest, ServesManyBlockedCallersAtOnce) {
  start();
  constexpr int kCallers = 102;
  std::vector<cmd_client::Reply> replies(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back(
        [&replies, i] { replies[i] = cmd_client::call(kId, kBlock, "w", 1, 60000); });
  bool all_inside = wait_inside(kCallers);
  // With every caller blocked inside, the server still takes new requests.
  cmd_client::Reply echo = cmd_client::call(kId, kEcho, "ping", 4, 5000);
  open_gate();
  for (auto &t : callers) t.join();
  ASSERT_TRUE(all_inside) << "not all " << kCallers << " callbacks were inside at once";
  EXPECT_EQ(echo.error, CallError::kNone) << echo.describe();
  for (const auto &r : replies) {
    EXPECT_EQ(r.error, CallError::kNone) << r.describe();
    EXPECT_EQ(r.status, 7);
  }
}

TEST_F(CmdServerTest, RefusesOversizedRequestWithoutReadingIt) {
  start();
  UniqueFd fd = raw_connect();
  ASSERT_TRUE(fd.valid());
  uint8_t hdr[cmd_frame::kHeaderSize];
  cmd_frame::encode({cmd_frame::kRequestMagic, kEcho, cmd_frame::kMaxPayload + 1}, hdr);
  ASSERT_EQ(write(fd.get(), hdr, sizeof hdr), ssize_t(sizeof hdr));
  // Only the header was sent: the answer must come without the payload.
  ASSERT_TRUE(readable_within(fd.get(), 10000));
  uint8_t reply[cmd_frame::kHeaderSize + 1];
  ASSERT_EQ(read(fd.get(), reply, sizeof reply), ssize_t(cmd_frame::kHeaderSize));
  cmd_frame::Header h = cmd_frame::decode(reply);
  EXPECT_EQ(h.magic, cmd_frame::kReplyMagic);
  EXPECT_EQ(int32_t(h.word1), cmd_frame::kStatusTooLarge);
  EXPECT_EQ(h.length, 0u);
  ASSERT_TRUE(readable_within(fd.get(), 10000));
  EXPECT_EQ(read(fd.get(), reply, sizeof reply), 0);  // closed
  EXPECT_EQ(g_calls, 0);
}

TEST_F(CmdServerTest, RefusesForeignFrame) {
  start();
  UniqueFd fd = raw_connect();
  ASSERT_TRUE(fd.valid());
  const char junk[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(fd.get(), junk, sizeof junk - 1), ssize_t(sizeof junk - 1));
  uint8_t reply[cmd_frame::kHeaderSize];
  ASSERT_TRUE(readable_within(fd.get(), 10000));
  ASSERT_EQ(read(fd.get(), reply, sizeof reply), ssize_t(sizeof reply));
  EXPECT_EQ(int32_t(cmd_frame::decode(reply).word1), cmd_frame::kStatusBadFrame);
  EXPECT_EQ(g_calls, 0);
}

TEST_F(CmdServerTest, ClosesConnectionOfStalledClient) {
  srv_ = cmd_server_create(kId, test_callback);
  ASSERT_NE(srv_, nullptr);
  cmd_server_set_io_timeout(srv_, 200);
  ASSERT_EQ(cmd_server_start(srv_), 0);
  UniqueFd fd = raw_connect();
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(write(fd.get(), "RMDC\0", 5), 5);  // part of a header, then nothing
  ASSERT_TRUE(readable_within(fd.get(), 10000));
  char c;
  EXPECT_EQ(read(fd.get(), &c, 1), 0);
  EXPECT_EQ(g_calls, 0);
}

TEST_F(CmdServerTest, OversizedReplyBecomesAnError) {
  start();
  cmd_client::Reply r = cmd_client::call(kId, kHugeReply, nullptr, 0, 5000);
  EXPECT_EQ(r.error, CallError::kProtocol);
  EXPECT_EQ(r.status, cmd_frame::kStatusReplyTooLarge);
  EXPECT_EQ(r.describe(), "the reply of command server 4242 exceeds the 65536-byte limit");
}

TEST_F(CmdServerTest, ClientTimeoutLeavesServerServing) {
  start();
  cmd_client::Reply r = cmd_client::call(kId, kBlock, nullptr, 0, 100);
  EXPECT_EQ(r.error, CallError::kIo);
  EXPECT_EQ(r.sys_errno, ETIMEDOUT);
  open_gate();
  EXPECT_EQ(cmd_client::call(kId, kEcho, "x", 1, 5000).error, CallError::kNone);
}

// What a child process running as `uid`/`gid` got from one call.
struct ChildResult {
  CallError error;
  int sys_errno;
  int32_t status;
  pid_t pid;
};

ChildResult call_as(uid_t uid, gid_t gid, const std::vector<gid_t> &groups) {
  int p[2];
  if (pipe(p) != 0) return {CallError::kIo, errno, 0, -1};
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    ChildResult res{CallError::kIo, EPERM, 0, getpid()};
    if (setgroups(groups.size(), groups.data()) == 0 && setgid(gid) == 0 && setuid(uid) == 0) {
      cmd_client::Reply r = cmd_client::call(kId, kEcho, "hi", 2, 5000);
      res = {r.error, r.sys_errno, r.status, getpid()};
    }
    ssize_t n = write(p[1], &res, sizeof res);
    _exit(n == sizeof res ? 0 : 1);
  }
  close(p[1]);
  ChildResult res{CallError::kIo, EIO, 0, pid};
  if (read(p[0], &res, sizeof res) != sizeof res) res = {CallError::kIo, EIO, 0, pid};
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return res;
}

TEST_F(CmdServerTest, AdmitsRootAndTheConfiguredGroupOnly) {
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  constexpr gid_t kOther = 100;
  ASSERT_NE(getgrgid(kNogroup), nullptr);
  struct Case {
    const char *name;
    const char *cmd_group;
    mode_t chmod_to;  // 0: keep the server's mode
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    mode_t want_mode;
    gid_t want_file_group;
    CallError want;
  } cases[] = {
      {"root", nullptr, 0, 0, 0, {}, 0600, 0, CallError::kNone},
      {"non-root, root-only socket",
       nullptr,
       0,
       kNobody,
       kNogroup,
       {},
       0600,
       0,
       CallError::kConnect},
      // A widened file mode does not let the peer in: its credentials do not pass.
      {"non-root past a widened mode",
       nullptr,
       0666,
       kNobody,
       kNogroup,
       {},
       0600,
       0,
       CallError::kConnect},
      {"group member (primary)",
       "nogroup",
       0,
       kNobody,
       kNogroup,
       {},
       0660,
       kNogroup,
       CallError::kNone},
      {"group member (supplementary)",
       "nogroup",
       0,
       kNobody,
       kOther,
       {kNogroup},
       0660,
       kNogroup,
       CallError::kNone},
      {"not in the group", "nogroup", 0, kNobody, kOther, {}, 0660, kNogroup, CallError::kConnect},
      {"not in the group, widened mode",
       "nogroup",
       0666,
       kNobody,
       kOther,
       {},
       0660,
       kNogroup,
       CallError::kConnect},
      {"unknown group stays root-only",
       "no-such-group",
       0,
       kNobody,
       kNogroup,
       {},
       0600,
       0,
       CallError::kConnect},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    set_cmd_group(c.cmd_group);
    g_calls = 0;
    start();
    struct stat st;
    ASSERT_EQ(stat(sock_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want_mode);
    EXPECT_EQ(st.st_gid, c.want_file_group);
    if (c.chmod_to) chmod(sock_path().c_str(), c.chmod_to);

    ChildResult res = call_as(c.uid, c.gid, c.groups);
    EXPECT_EQ(res.error, c.want);
    if (c.want == CallError::kNone) {
      EXPECT_EQ(res.status, 0);
      EXPECT_EQ(g_calls, 1);
    } else {
      EXPECT_EQ(res.sys_errno, EACCES);
      EXPECT_EQ(g_calls, 0);
    }
    if (c.chmod_to) {
      // The peer reached the socket, so the refusal is in the debug log.
      std::string needle = "refused connection from pid " + std::to_string(res.pid) + " uid 65534";
      EXPECT_TRUE(test_util::wait_for([&] {
        return test_util::read_file(em_paths::kDebugLog).find(needle) != std::string::npos;
      })) << needle;
    }
    stop();
  }
}

TEST_F(CmdServerTest, ReplacesStaleSocketButNotLiveOne) {
  // A socket file whose server died: nothing listens behind it.
  {
    mkdir(em_paths::kRunDir, 0755);
    UniqueFd dead(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path().c_str());
    ASSERT_EQ(bind(dead.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  }
  start();
  EXPECT_EQ(cmd_client::call(kId, kEcho, "a", 1, 5000).error, CallError::kNone);

  // A second server on the same id fails and leaves the first one alone.
  errno = 0;
  EXPECT_EQ(cmd_server_create(kId, test_callback), nullptr);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(cmd_client::call(kId, kEcho, "b", 1, 5000).error, CallError::kNone);

  // Something that is not a socket is not removed.
  test_util::write_file(sock_path(kId + 1), "data");
  errno = 0;
  EXPECT_EQ(cmd_server_create(kId + 1, test_callback), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(test_util::read_file(sock_path(kId + 1)), "data");
  unlink(sock_path(kId + 1).c_str());
}

// Threads that served a connection wait for the next one; one caller after
// another, blocked callers among them, are all served, and shutdown ends the
// waiting threads at once rather than when their wait runs out.
TEST_F(CmdServerTest, ThreadsServeOneConnectionAfterAnother) {
  start();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> blocked;
    std::atomic<int> blocked_ok{0};
    for (int i = 0; i <= round; ++i)
      blocked.emplace_back([&blocked_ok] {
        if (cmd_client::call(kId, kBlock, nullptr, 0, 60000).status == 7) ++blocked_ok;
      });
    EXPECT_TRUE(wait_inside(round + 1));
    for (int i = 0; i < 5; ++i) {
      const std::string text = "call " + std::to_string(i);
      cmd_client::Reply r = cmd_client::call(kId, kEcho, text.data(), uint32_t(text.size()), 10000);
      ASSERT_EQ(r.error, CallError::kNone);
      EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), text);
    }
    open_gate();
    for (std::thread &t : blocked) t.join();
    EXPECT_EQ(blocked_ok, round + 1);
    std::lock_guard<std::mutex> lock(g_gate.mu);
    g_gate.open = false;
  }

  cmd_server_shutdown(srv_);
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 5;  // well below the 10 s a thread waits for a connection
  int joined = pthread_timedjoin_np(cmd_server_thread(srv_), nullptr, &deadline);
  EXPECT_EQ(joined, 0);
  if (joined != 0) pthread_join(cmd_server_thread(srv_), nullptr);
  cmd_server_destroy(srv_);
  srv_ = nullptr;
}

TEST_F(CmdServerTest, ShutdownEndsConnectionsAndWaitsForCallbacks) {
  start();
  cmd_client::Reply blocked;
  std::thread caller([&blocked] { blocked = cmd_client::call(kId, kBlock, nullptr, 0, 60000); });
  // Joined on every way out of the test.
  struct Joiner {
    std::thread &t;
    ~Joiner() {
      open_gate();
      if (t.joinable()) t.join();
    }
  } joiner{caller};
  ASSERT_TRUE(wait_inside(1));
  UniqueFd idle = raw_connect();  // connected, never sends
  ASSERT_TRUE(idle.valid());
  // Let the server take the idle connection up before shutting down.
  ASSERT_EQ(cmd_client::call(kId, kEcho, "", 0, 5000).error, CallError::kNone);

  cmd_server_shutdown(srv_);
  struct stat st;
  EXPECT_NE(stat(sock_path().c_str(), &st), 0);  // no new client can find it
  EXPECT_EQ(cmd_client::call(kId, kEcho, "x", 1, 1000).error, CallError::kConnect);
  ASSERT_TRUE(readable_within(idle.get(), 10000));  // the idle connection was ended
  char c;
  EXPECT_EQ(read(idle.get(), &c, 1), 0);

  // The callback still runs, so the server thread must not have ended.
  int early = pthread_tryjoin_np(cmd_server_thread(srv_), nullptr);
  EXPECT_EQ(early, EBUSY);
  open_gate();
  if (early != 0) {
    EXPECT_EQ(pthread_join(cmd_server_thread(srv_), nullptr), 0);
  }
  {
    std::lock_guard<std::mutex> lock(g_gate.mu);
    EXPECT_EQ(g_gate.inside, 0);
  }
  caller.join();
  // Its reply still reached the caller: a request completed by the owner
  // during its shutdown is answered.
  EXPECT_EQ(blocked.error, CallError::kNone);
  cmd_server_destroy(srv_);
  srv_ = nullptr;
}

}  // namespace
