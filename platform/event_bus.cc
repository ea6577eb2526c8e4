// The event bus: every receiver binds a datagram socket in em_paths::kBusDir
// named "<pid>-<n>-<mask as 8 hex digits>.sock"; event_send reads the masks
// from the names and sends one datagram (event_frame.h) to each match.
#include "platform/event_bus.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/dbg.h"
#include "platform/event_frame.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *kSource = "platform/event_bus";
// The limit is per process, because a handle is an index into g_receivers.
constexpr size_t kMaxReceivers = 32;
// A receiver that does not drain its queue within this time loses the event.
constexpr int kSendTimeoutMs = 2000;
// A datagram is queued whole or not at all, so a socket's send buffer must hold a full frame of
// 65540 bytes.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

// One slot of g_receivers. A valid fd marks the slot as taken, and an invalid one marks it as
// free.
struct receiver {
  em_platform::UniqueFd fd;
  std::string path;
  std::string name;
};

std::mutex g_bus_mutex;  // guards g_receivers and g_send_fd
std::array<receiver, kMaxReceivers> g_receivers;
int g_send_fd = -1;
// Makes file names unique within the process, even when a slot is closed and registered again.
std::atomic<unsigned> g_receiver_seq{0};

// The FORCE options may exceed the system's buffer limit but need a privilege. Without it the
// plain option is used, which the kernel caps. The result is ignored, as a smaller buffer only
// means less queueing.
void set_buffer(int fd, int force_opt, int opt) {
  if (setsockopt(fd, SOL_SOCKET, force_opt, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
    setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
  }
}

// Fills a socket address for `path`; false when it does not fit.
bool make_addr(const std::string &path, sockaddr_un *addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The terminating NUL must fit too, so a path as long as sun_path is already refused.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Parses a receiver's file name; false for other files.
bool parse_receiver_name(const char *name, uint32_t *mask) {
  int pid = 0;
  unsigned n = 0;
  char hex[9] = "";
  int used = 0;
  // sscanf does not count %n and still returns 3 when ".sock" fails to match. In that case `used`
  // stays 0, and the check below sees the name's first character instead of its end. For
  // "412-0-ff000000.sock" `used` is 19, the full length.
  if (std::sscanf(name, "%d-%u-%8[0-9a-f].sock%n", &pid, &n, hex, &used) != 3) return false;
  if (name[used] != '\0' || std::strlen(hex) != 8) return false;
  *mask = uint32_t(std::strtoul(hex, nullptr, 16));
  return true;
}

// The process's sending socket, created on first use. Caller holds
// g_bus_mutex.
int send_socket_locked() {
  if (g_send_fd >= 0) return g_send_fd;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  // With 2000 ms this is {2, 0}. When a receiver's queue stays full that long, sendmsg fails with
  // EAGAIN instead of blocking for good.
  timeval tv{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  g_send_fd = fd;
  return fd;
}

// Maps a handle to its slot, or to null when it is out of range or not registered. The caller
// holds g_bus_mutex and uses the pointer only while holding it.
receiver *slot_locked(int handle) {
  if (handle < 0 || size_t(handle) >= kMaxReceivers || !g_receivers[size_t(handle)].fd.valid()) {
    return nullptr;
  }
  return &g_receivers[size_t(handle)];
}

// Receives one datagram without waiting. Returns its full length (which
// may exceed size: MSG_TRUNC), -1 with errno, or -2 when the datagram came
// from a process of another user and was dropped.
ssize_t receive_datagram(int fd, uint8_t *buf, size_t size) {
  iovec iov{buf, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &msg, MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return -1;
  // The kernel attaches the sender's credentials because the receiver set SO_PASSCRED. If none are
  // found, cred stays null and the datagram is dropped like one from another user.
  const ucred *cred = nullptr;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      cred = reinterpret_cast<const ucred *>(CMSG_DATA(c));
    }
  }
  if (cred != nullptr && (cred->uid == 0 || cred->uid == geteuid())) return n;
  DbgOutput(kSource, __LINE__, __func__, 4, "dropped an event from uid %d",
            cred ? int(cred->uid) : -1);
  return -2;
}

}  // namespace

extern "C" int event_ipc_client(void) {
  std::lock_guard<std::mutex> lock(g_bus_mutex);
  return send_socket_locked() >= 0 ? 0 : -1;
}

extern "C" int event_send(uint32_t code, const void *record, size_t len) {
  if (len > kEventMaxRecord) {
    errno = EMSGSIZE;
    return -1;
  }
  if (record == nullptr && len > 0) {
    errno = EINVAL;
    return -1;
  }
  // The lock covers only the lookup of the socket. Sending can block for kSendTimeoutMs per
  // receiver, and holding the lock meanwhile would stall every other bus call in this process.
  int fd;
  {
    std::lock_guard<std::mutex> lock(g_bus_mutex);
    fd = send_socket_locked();
  }
  if (fd < 0) return -1;
  DIR *dir = opendir(em_paths::kBusDir);
  if (dir == nullptr) return errno == ENOENT ? 0 : -1;  // no receiver yet

  event_frame_header header = event_frame_encode(code);
  // Header and record are gathered into one datagram without a copy. The const_cast is needed
  // because iovec has no const form; sendmsg only reads the bytes.
  iovec iov[2] = {{header.code, sizeof header.code}, {const_cast<void *>(record), len}};
  int first_error = 0;
  while (dirent *e = readdir(dir)) {
    uint32_t mask = 0;
    if (!parse_receiver_name(e->d_name, &mask) || !event_mask_matches(code, mask)) continue;
    std::string path = std::string(em_paths::kBusDir) + "/" + e->d_name;
    sockaddr_un addr;
    if (!make_addr(path, &addr)) continue;
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof addr;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n;
    do {
      n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) continue;
    if (errno == ECONNREFUSED) {
      // Its process ended without closing the receiver.
      unlink(path.c_str());
      DbgOutput(kSource, __LINE__, __func__, 6, "removed stale receiver %s", e->d_name);
      continue;
    }
    // The receiver was closed between readdir and sendmsg, so this does not count as a failure.
    if (errno == ENOENT) continue;  // closed meanwhile
    // The loop goes on after a failure, so the remaining receivers still get the event. A result
    // of -1 therefore does not mean that nobody received it.
    if (first_error == 0) first_error = errno;
    DbgOutput(kSource, __LINE__, __func__, 4, "event 0x%08" PRIx32 " not delivered to %s: %s", code,
              e->d_name, std::strerror(errno));
  }
  closedir(dir);
  if (first_error != 0) {
    // Set again here because later sends, logging and closedir may have changed errno.
    errno = first_error;
    return -1;
  }
  return 0;
}

extern "C" int event_register_receiver(uint32_t mask) {
  if (em_platform::make_dirs(em_paths::kRunDir, 0755) != 0) return EVENT_HANDLE_BAD;
  if (mkdir(em_paths::kBusDir, 0700) != 0 && errno != EEXIST) return EVENT_HANDLE_BAD;
  // Held until the slot is filled, so two threads cannot pick the same free one.
  std::lock_guard<std::mutex> lock(g_bus_mutex);
  size_t handle = 0;
  while (handle < kMaxReceivers && g_receivers[handle].fd.valid()) handle++;
  if (handle == kMaxReceivers) {
    errno = EMFILE;
    return EVENT_HANDLE_BAD;
  }
  em_platform::UniqueFd owned(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!owned.valid()) return EVENT_HANDLE_BAD;
  const int fd = owned.get();
  char name[64];
  std::snprintf(name, sizeof name, "%d-%u-%08" PRIx32 ".sock", int(getpid()),
                g_receiver_seq.fetch_add(1), mask);
  std::string path = std::string(em_paths::kBusDir) + "/" + name;
  sockaddr_un addr;
  const int on = 1;
  // Stays -1 unless every step below succeeds, so one cleanup path serves all failures.
  int rc = -1;
  if (!make_addr(path, &addr)) {
    errno = ENAMETOOLONG;
  } else if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0) {
    unlink(path.c_str());  // a leftover of an earlier process with this pid
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
      rc = chmod(path.c_str(), 0600);
    }
  }
  if (rc != 0) {
    // Closing and unlinking can overwrite errno, so the cause of the failure is kept for the
    // caller.
    int e = errno;
    owned.reset();
    unlink(path.c_str());
    errno = e;
    return EVENT_HANDLE_BAD;
  }
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  // Storing the descriptor is what marks the slot as taken. The file name serves as the name until
  // event_name_receiver replaces it.
  g_receivers[handle] = {std::move(owned), path, name};
  return int(handle);
}

extern "C" int event_name_receiver(int handle, const char *name) {
  std::lock_guard<std::mutex> lock(g_bus_mutex);
  receiver *r = slot_locked(handle);
  if (r == nullptr || name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  DbgOutput(kSource, __LINE__, __func__, 6, "event receiver %s is %s",
            r->path.substr(r->path.rfind('/') + 1).c_str(), name);
  r->name = name;
  return 0;
}

extern "C" int event_receive(int handle, uint32_t *code, void *buf, size_t *len, int timeout_ms) {
  // Only the lookup is done under the lock, since waiting under it would block senders and other
  // receivers in this process.
  int fd;
  {
    std::lock_guard<std::mutex> lock(g_bus_mutex);
    receiver *r = slot_locked(handle);
    fd = r ? r->fd.get() : -1;
  }
  if (fd < 0 || len == nullptr || (buf == nullptr && *len > 0)) {
    errno = EINVAL;
    return -1;
  }
  // One frame buffer per thread, allocated on first use. Threads waiting on the same handle thus
  // never share it, and 65540 bytes stay off the stack.
  thread_local std::unique_ptr<uint8_t[]> dgram;
  if (!dgram) dgram.reset(new uint8_t[kEventFrameMax]);

  // A fixed deadline keeps interruptions and dropped datagrams from extending the wait: each retry
  // gets only the time left. With a negative timeout_ms it is not used and poll waits without
  // limit.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() > 0 ? int(left.count()) : 0;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    ssize_t n = receive_datagram(fd, dgram.get(), kEventFrameMax);
    if (n == -2) continue;
    if (n < 0) {
      // EAGAIN after a successful poll means that another thread on this handle took the datagram
      // first, so the wait resumes.
      if (errno == EAGAIN || errno == EINTR) continue;
      return -1;
    }
    event_frame_view v{};
    // MSG_TRUNC reports the datagram's full length, so an oversized one
    // fails here too.
    if (event_frame_decode(dgram.get(), size_t(n), &v) != 0) return -1;
    // The datagram has already left the queue, so a retry with a larger buffer gets the next
    // event, not this one.
    if (v.record_len > *len) {
      *len = v.record_len;
      errno = EMSGSIZE;
      return -1;
    }
    // buf may be null when *len is 0, so an empty record must not reach memcpy.
    if (v.record_len > 0) std::memcpy(buf, v.record, v.record_len);
    *len = v.record_len;
    if (code != nullptr) *code = v.code;
    return 0;
  }
}

extern "C" void event_close_receiver(int handle) {
  std::lock_guard<std::mutex> lock(g_bus_mutex);
  receiver *r = slot_locked(handle);
  if (r == nullptr) return;
  // The name goes first, so new senders no longer find the receiver. Clearing the slot then lets a
  // later registration reuse the same handle number.
  unlink(r->path.c_str());
  *r = receiver{};  // closes its socket
}
