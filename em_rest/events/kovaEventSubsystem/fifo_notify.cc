#include "em_rest/events/kovaEventSubsystem/fifo_notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/kova_assert.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *kAlertsPrefix = "alerts.";
constexpr int kAlertEventType = 4;

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Writes all of `text` before the deadline; false with errno set otherwise.
bool write_all(int fd, const char *text, size_t len) {
  long long deadline = now_ms() + KOVA_FIFO_TIMEOUT_MS;
  size_t done = 0;
  while (done < len) {
    ssize_t n = send(fd, text + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n == 0) {
      errno = EPIPE;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    long long left = deadline - now_ms();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, int(left)) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace

namespace {

// Connects `fd` (non-blocking) to `addr`. A listener whose backlog is full
// is waited for up to the time limit, with the socket blocking for the
// connect and its send time-out bounding the wait; the common case costs
// the connect alone.
bool connect_listener(int fd, const sockaddr_un &addr) {
  const auto *name = reinterpret_cast<const sockaddr *>(&addr);
  if (connect(fd, name, sizeof addr) == 0) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  timeval tv{KOVA_FIFO_TIMEOUT_MS / 1000, (KOVA_FIFO_TIMEOUT_MS % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return connect(fd, name, sizeof addr) == 0;
}

}  // namespace

int notify_fifo(const char *path, const char *text) {
  em_platform::UniqueFd owned(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!owned.valid()) EM_FAIL_VALUE("fd", -1);
  const int fd = owned.get();
  int result = -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t path_len = std::strlen(path);
  bool connected = false;
  if (path_len >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
  } else {
    std::memcpy(addr.sun_path, path, path_len + 1);
    connected = connect_listener(fd, addr);
  }
  if (!connected) {
    KOVA_LOG(3, "Connecting to [%s] failed! (%s)", path, std::strerror(errno));
  } else {
    size_t len = std::strlen(text);
    if (len == 0 || write_all(fd, text, len)) {
      result = 0;
    } else {
      KOVA_LOG(3, "Failed to write to %s fifo: %s", path, std::strerror(errno));
    }
  }
  int saved = errno;
  EM_CHECK_CLOSE_AS("close(fd)", owned.close());
  errno = saved;
  return result;
}

namespace {

// Margin by which the folder's change time must lie before the moment it
// was listed for its identity alone to vouch for the listing: the coarsest
// timestamp granularity of the file systems it may live on (whole seconds).
// A name added or removed within one tick of a listing can leave every
// time of the folder as it was.
constexpr int64_t kTimestampMarginNs = 1'000'000'000;

int64_t to_ns(const timespec &t) {
  return int64_t(t.tv_sec) * 1'000'000'000 + int64_t(t.tv_nsec);
}

// The names of the listener folder (those beginning with "." left out), as
// the folder was at its last listing. The listing is read again whenever
// the folder's identity (device, inode, modification and change times)
// differs from the one seen before that listing, and after every listing
// taken less than kTimestampMarginNs after the folder's last change.
class listener_names {
 public:
  // The names now, or nullptr when the folder cannot be read. Valid until
  // the next call.
  const std::vector<std::string> *current() {
    struct stat st {};
    if (stat(KOVA_EVENT_FIFO_DIR, &st) != 0) {
      valid_ = false;
      return nullptr;
    }
    if (!valid_ || racy_ || st.st_dev != dev_ || st.st_ino != ino_ ||
        to_ns(st.st_mtim) != mtime_ns_ || to_ns(st.st_ctim) != ctime_ns_) {
      if (!list()) return nullptr;
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      mtime_ns_ = to_ns(st.st_mtim);
      ctime_ns_ = to_ns(st.st_ctim);
      racy_ = to_ns(now) - ctime_ns_ <= kTimestampMarginNs;
      valid_ = true;
    }
    return &names_;
  }

 private:
  bool list() {
    DIR *dir = opendir(KOVA_EVENT_FIFO_DIR);
    if (dir == nullptr) {
      valid_ = false;
      return false;
    }
    names_.clear();
    while (dirent *entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names_.emplace_back(entry->d_name);
    }
    EM_CHECK_CLOSE(closedir(dir));
    return true;
  }

  bool valid_ = false;
  bool racy_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t mtime_ns_ = 0;
  int64_t ctime_ns_ = 0;
  std::vector<std::string> names_;
};

}  // namespace

int notify_fifo_clients(const char *text, int event_type) {
  // Only the intake thread calls this in the daemon; the lock keeps the
  // listing whole should another caller appear.
  static std::mutex listing_mutex;
  static listener_names listing;
  std::lock_guard<std::mutex> lock(listing_mutex);
  const std::vector<std::string> *names = listing.current();
  if (names == nullptr) return 0;
  for (const std::string &name : *names) {
    if (name.compare(0, std::strlen(kAlertsPrefix), kAlertsPrefix) == 0 &&
        event_type != kAlertEventType) {
      continue;
    }
    char path[sizeof(sockaddr_un{}.sun_path) + 1];
    int n = std::snprintf(path, sizeof path, "%s/%s", KOVA_EVENT_FIFO_DIR, name.c_str());
    if (n < 0) EM_FAIL_VALUE("snprintf(path)", n);
    notify_fifo(path, text);
  }
  return 0;
}
