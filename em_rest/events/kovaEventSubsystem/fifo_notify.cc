#include "em_rest/events/kovaEventSubsystem/fifo_notify.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "em_rest/events/kovaEventSubsystem/kova_assert.h"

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

int notify_fifo(const char *path, const char *text) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) KOVA_FAIL_VALUE("fd", fd);
  int result = -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The send time-out also bounds a connect to a listener whose backlog
  // is full.
  timeval tv{KOVA_FIFO_TIMEOUT_MS / 1000, (KOVA_FIFO_TIMEOUT_MS % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t path_len = std::strlen(path);
  bool connected = false;
  if (path_len >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
  } else {
    std::memcpy(addr.sun_path, path, path_len + 1);
    connected = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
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
  KOVA_CHECK_CLOSE(close(fd));
  errno = saved;
  return result;
}

int notify_fifo_clients(const char *text, int event_type) {
  DIR *dir = opendir(KOVA_EVENT_FIFO_DIR);
  if (dir == nullptr) return 0;
  while (dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    if (name[0] == '.') continue;
    if (std::strncmp(name, kAlertsPrefix, std::strlen(kAlertsPrefix)) == 0 &&
        event_type != kAlertEventType) {
      continue;
    }
    char path[sizeof(sockaddr_un{}.sun_path) + 1];
    int n = std::snprintf(path, sizeof path, "%s/%s", KOVA_EVENT_FIFO_DIR, name);
    if (n < 0) KOVA_FAIL_VALUE("snprintf(path)", n);
    notify_fifo(path, text);
  }
  KOVA_CHECK_CLOSE(closedir(dir));
  return 0;
}
