// Command-socket server: an accept thread per server, and detached
// connection threads that each read one request, run the callback and write
// the reply; a thread done with its connection waits a while for the next
// one, so that a request seldom waits for a thread to start. See
// docs/command-sockets.md.
#include "platform/cmd_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/cmd_frame.h"
#include "platform/cmd_io.h"
#include "platform/cmd_socket_file.h"
#include "platform/dbg.h"
#include "platform/threads.h"
#include "platform/unique_fd.h"

#define CMD_LOG(level, ...) DbgOutput("platform/cmd_server", __LINE__, __func__, level, __VA_ARGS__)

using em_platform::UniqueFd;

namespace {

// Connections served at once; more are answered kStatusBusy. Well above the
// 101 update requests pairmirror lets wait, plus diagnostic commands.
constexpr size_t kMaxConnections = 256;
// Stack of a connection thread: callbacks keep small records on the stack.
constexpr size_t kConnectionStack = 1024 * 1024;
constexpr int kDefaultIoTimeoutMs = 10000;
// How long a connection thread waits for another connection before it ends.
constexpr std::chrono::seconds kIdleThreadWait{10};

struct Connection;

}  // namespace

struct cmd_server {
  int id = 0;
  cmd_callback cb = nullptr;
  cmd_socket_file::SocketFile sock;  // the listening socket and its file
  int io_timeout_ms = kDefaultIoTimeoutMs;
  UniqueFd wake_fd;  // eventfd: shutdown wakes the accept thread with it
  bool started = false;
  pthread_t thread{};

  std::mutex mu;  // guards the fields below
  std::condition_variable all_ended;
  bool stopping = false;
  std::set<int> conns;              // fds of connections being served, owned by their threads
  std::set<int> in_callback;        // those whose callback runs: their reply still goes out
  size_t active = 0;                // connection threads not yet ended
  size_t idle = 0;                  // of those, the ones waiting in `handoff` for a connection
  std::deque<Connection *> handed;  // admitted connections an idle thread takes (owned)
  std::condition_variable handoff;  // a connection was handed over, or stopping
};

namespace {

// Writes a bare reply header with `status`; best effort, for refusals.
void send_status(int fd, int32_t status, int timeout_ms) {
  uint8_t hdr[cmd_frame::kHeaderSize];
  cmd_frame::encode({cmd_frame::kReplyMagic, uint32_t(status), 0}, hdr);
  iovec iov{hdr, sizeof hdr};
  cmd_io::write_full(fd, &iov, 1, cmd_io::Deadline(timeout_ms));
}

bool peer_has_group(int fd, gid_t group) {
  std::vector<gid_t> groups(32);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t len = socklen_t(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      for (gid_t g : groups)
        if (g == group) return true;
      return false;
    }
    if (errno != ERANGE) return false;
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return false;
}

// Root is always admitted; with a configured group, its members too
// (primary or supplementary group of the peer when it connected).
bool peer_admitted(const cmd_server *srv, int fd, const ucred &cred) {
  if (cred.uid == 0) return true;
  if (!srv->sock.has_group) return false;
  return cred.gid == srv->sock.group || peer_has_group(fd, srv->sock.group);
}

struct Connection {
  cmd_server *srv;
  UniqueFd fd;
};

// Reads one request, runs the callback and writes the reply. Returns with
// the connection still open.
void serve(cmd_server *srv, int fd) {
  cmd_io::Deadline read_deadline(srv->io_timeout_ms);
  uint8_t hdr[cmd_frame::kHeaderSize];
  size_t got = 0;
  int rc = cmd_io::read_full(fd, hdr, sizeof hdr, read_deadline, &got);
  if (rc != 0) {
    if (rc == cmd_io::kEof && got == 0)
      CMD_LOG(7, "command server %d: connection closed without a request", srv->id);
    else
      CMD_LOG(4, "command server %d: incomplete request header (%zu of %zu bytes): %s", srv->id,
              got, sizeof hdr, rc == cmd_io::kEof ? "connection closed" : std::strerror(rc));
    return;
  }
  cmd_frame::Frame req;
  switch (cmd_frame::parse_request(hdr, sizeof hdr, &req)) {
    case cmd_frame::Parse::kBadMagic:
      CMD_LOG(4, "command server %d: request header with bad magic 0x%08x", srv->id,
              cmd_frame::get_u32(hdr));
      send_status(fd, cmd_frame::kStatusBadFrame, srv->io_timeout_ms);
      return;
    case cmd_frame::Parse::kTooLarge:
      CMD_LOG(4, "command server %d: refused a request of %u bytes (limit %u bytes)", srv->id,
              cmd_frame::get_u32(hdr + cmd_frame::kLengthOffset), cmd_frame::kMaxPayload);
      send_status(fd, cmd_frame::kStatusTooLarge, srv->io_timeout_ms);
      return;
    case cmd_frame::Parse::kNeedMore:
    case cmd_frame::Parse::kComplete:
      break;
  }

  // Header, payload and a NUL after it, so that text payloads can be
  // read as strings.
  std::vector<uint8_t> frame(cmd_frame::kHeaderSize + req.length + 1);
  std::memcpy(frame.data(), hdr, sizeof hdr);
  rc = cmd_io::read_full(fd, frame.data() + sizeof hdr, req.length, read_deadline, &got);
  if (rc != 0) {
    CMD_LOG(4, "command server %d: incomplete request payload (%zu of %u bytes): %s", srv->id, got,
            req.length, rc == cmd_io::kEof ? "connection closed" : std::strerror(rc));
    return;
  }
  frame.back() = 0;
  if (cmd_frame::parse_request(frame.data(), frame.size() - 1, &req) != cmd_frame::Parse::kComplete)
    return;  // cannot happen: the header was checked above

  {
    std::lock_guard<std::mutex> lock(srv->mu);
    if (srv->stopping) return;
    srv->in_callback.insert(fd);
  }
  cmd_rsp rsp{nullptr, 0};
  int32_t status = srv->cb(req.word1, req.payload, req.length, &rsp);
  {
    std::lock_guard<std::mutex> lock(srv->mu);
    srv->in_callback.erase(fd);
  }
  std::unique_ptr<void, decltype(&std::free)> owned(rsp.payload, &std::free);
  uint32_t len = rsp.payload_len;
  if (len > cmd_frame::kMaxPayload) {
    CMD_LOG(3, "command server %d: reply of %u bytes to message type %u exceeds the %u-byte limit",
            srv->id, len, req.word1, cmd_frame::kMaxPayload);
    status = cmd_frame::kStatusReplyTooLarge;
    len = 0;
  } else if (len > 0 && rsp.payload == nullptr) {
    CMD_LOG(3, "command server %d: reply to message type %u has %u bytes but no payload", srv->id,
            req.word1, len);
    len = 0;
  }

  uint8_t out[cmd_frame::kHeaderSize];
  cmd_frame::encode({cmd_frame::kReplyMagic, uint32_t(status), len}, out);
  iovec iov[2] = {{out, sizeof out}, {rsp.payload, len}};
  rc = cmd_io::write_full(fd, iov, 2, cmd_io::Deadline(srv->io_timeout_ms));
  if (rc != 0)
    CMD_LOG(4, "command server %d: reply to message type %u (status %d) dropped: %s", srv->id,
            req.word1, status, std::strerror(rc));
}

// Serves its connection, then the ones handed to it while it waits, until
// none comes within kIdleThreadWait or the server stops.
void *connection_main(void *arg) {
  std::unique_ptr<Connection> conn(static_cast<Connection *>(arg));
  cmd_server *srv = conn->srv;
  for (;;) {
    serve(srv, conn->fd.get());
    // The descriptor is closed under the lock, so that shutdown never
    // reaches a successor with the same number.
    std::unique_lock<std::mutex> lock(srv->mu);
    srv->conns.erase(conn->fd.get());
    conn->fd.reset();
    ++srv->idle;
    // A connection handed over is served even while stopping: its
    // descriptor was shut down, so that takes no time.
    srv->handoff.wait_for(lock, kIdleThreadWait,
                          [srv] { return !srv->handed.empty() || srv->stopping; });
    --srv->idle;
    if (srv->handed.empty()) {
      // Last touch of the server: once `active` is 0 the accept thread may
      // end and the owner may free it.
      if (--srv->active == 0) srv->all_ended.notify_all();
      return nullptr;
    }
    conn.reset(srv->handed.front());
    srv->handed.pop_front();
  }
}

// Checks the peer and hands the connection to a thread of its own; closes
// it when refused.
void admit(cmd_server *srv, UniqueFd owned) {
  const int fd = owned.get();
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    CMD_LOG(3, "command server %d: SO_PEERCRED failed: %s", srv->id, std::strerror(errno));
    return;
  }
  if (!peer_admitted(srv, fd, cred)) {
    CMD_LOG(4, "command server %d: refused connection from pid %d uid %u gid %u", srv->id,
            int(cred.pid), unsigned(cred.uid), unsigned(cred.gid));
    send_status(fd, cmd_frame::kStatusDenied, 0);
    return;
  }
  bool handed = false;
  {
    std::lock_guard<std::mutex> lock(srv->mu);
    if (srv->stopping) return;
    if (srv->conns.size() >= kMaxConnections) {
      CMD_LOG(4, "command server %d: %zu connections open, refused one more from pid %d", srv->id,
              srv->conns.size(), int(cred.pid));
      send_status(fd, cmd_frame::kStatusBusy, 0);
      return;
    }
    srv->conns.insert(fd);
    if (srv->idle > srv->handed.size()) {
      // A waiting thread takes it: no thread to start.
      srv->handed.push_back(new Connection{srv, std::move(owned)});
      handed = true;
    } else {
      ++srv->active;
    }
  }
  if (handed) {
    // Woken after the unlock, the thread takes the mutex at once instead of
    // waking only to wait for it. The server outlives this accept thread.
    srv->handoff.notify_one();
    return;
  }

  auto *conn = new Connection{srv, std::move(owned)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  char name[32];
  std::snprintf(name, sizeof name, "cmd_conn_%d", srv->id);
  pthread_t thread;
  int rc = Create_Thread(&thread, &attr, connection_main, conn, name);
  pthread_attr_destroy(&attr);
  if (rc == 0) return;
  CMD_LOG(3, "command server %d: cannot start a connection thread: %s", srv->id, std::strerror(rc));
  owned = std::move(conn->fd);
  delete conn;
  send_status(fd, cmd_frame::kStatusBusy, 0);
  std::lock_guard<std::mutex> lock(srv->mu);
  srv->conns.erase(fd);
  owned.reset();
  --srv->active;  // the accept thread itself waits for 0 later
}

void *accept_main(void *arg) {
  auto *srv = static_cast<cmd_server *>(arg);
  for (;;) {
    pollfd p[2] = {{srv->sock.fd.get(), POLLIN, 0}, {srv->wake_fd.get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      CMD_LOG(3, "command server %d: poll failed: %s", srv->id, std::strerror(errno));
      break;
    }
    {
      std::lock_guard<std::mutex> lock(srv->mu);
      if (srv->stopping) break;
    }
    if (!(p[0].revents & POLLIN)) continue;
    UniqueFd fd(accept4(srv->sock.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.valid()) {
      admit(srv, std::move(fd));
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
      continue;
    CMD_LOG(3, "command server %d: accept failed: %s", srv->id, std::strerror(errno));
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      poll(nullptr, 0, 100);  // let resources come back instead of spinning
  }
  // Connections still waiting in the backlog are reset by this close.
  srv->sock.fd.reset();
  std::unique_lock<std::mutex> lock(srv->mu);
  srv->all_ended.wait(lock, [srv] { return srv->active == 0; });
  CMD_LOG(6, "command server %d stopped", srv->id);
  return nullptr;
}

}  // namespace

extern "C" {

cmd_server *cmd_server_create(int server_id, cmd_callback cb) {
  if (cb == nullptr || server_id < 0) {
    errno = EINVAL;
    return nullptr;
  }
  auto srv = std::make_unique<cmd_server>();
  srv->id = server_id;
  srv->cb = cb;
  int rc = cmd_socket_file::create(server_id, &srv->sock);
  if (rc == 0) {
    srv->wake_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!srv->wake_fd.valid()) {
      rc = errno;
      cmd_socket_file::remove(srv->sock);
    }
  }
  if (rc != 0) {
    CMD_LOG(3, "command server %d: cannot create %s: %s", server_id,
            cmd_io::socket_path(server_id).c_str(), std::strerror(rc));
    errno = rc;
    return nullptr;
  }
  return srv.release();
}

void cmd_server_set_io_timeout(cmd_server *srv, int timeout_ms) {
  srv->io_timeout_ms = timeout_ms < 0 ? kDefaultIoTimeoutMs : timeout_ms;
}

int cmd_server_start(cmd_server *srv) {
  if (srv->started) return EALREADY;
  char name[32];
  std::snprintf(name, sizeof name, "cmd_srv_%d", srv->id);
  int rc = Create_Thread(&srv->thread, nullptr, accept_main, srv, name);
  if (rc != 0) {
    CMD_LOG(3, "command server %d: cannot start its thread: %s", srv->id, std::strerror(rc));
    return rc;
  }
  srv->started = true;
  return 0;
}

pthread_t cmd_server_thread(const cmd_server *srv) {
  return srv->thread;
}

void cmd_server_shutdown(cmd_server *srv) {
  {
    std::lock_guard<std::mutex> lock(srv->mu);
    if (srv->stopping) return;
    srv->stopping = true;
    // Wakes connection threads blocked on reading a request. A callback
    // that is running goes on, and its reply is still sent, so a caller
    // whose request the owner completes during its own shutdown gets the
    // answer.
    for (int fd : srv->conns)
      if (!srv->in_callback.count(fd)) shutdown(fd, SHUT_RDWR);
    srv->handoff.notify_all();  // waiting connection threads end
  }
  cmd_socket_file::remove(srv->sock);
  if (eventfd_write(srv->wake_fd.get(), 1) != 0)
    CMD_LOG(3, "command server %d: cannot wake its thread: %s", srv->id, std::strerror(errno));
  CMD_LOG(6, "command server %d shutting down", srv->id);
}

void cmd_server_destroy(cmd_server *srv) {
  if (srv == nullptr) return;
  if (!srv->stopping) cmd_socket_file::remove(srv->sock);
  delete srv;
}

int cmd_rsp_attach_payload(const void *data, uint32_t size, cmd_rsp *rsp) {
  if (rsp == nullptr || (data == nullptr && size > 0)) {
    errno = EINVAL;
    return -1;
  }
  void *copy = std::malloc(size ? size : 1);
  if (copy == nullptr) return -1;
  if (size) std::memcpy(copy, data, size);
  std::free(rsp->payload);
  rsp->payload = copy;
  rsp->payload_len = size;
  return 0;
}

}  // extern "C"
