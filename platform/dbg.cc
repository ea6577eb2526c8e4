// DbgOutput: one line per call, appended to the EM's debug log.
//
// Line format (docs/platform.md):
//   <UTC time with ms>Z <identity>[<pid>] <thread> <<level>> <source>:<line> <function>: <message>
#include "platform/dbg.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/threads.h"

namespace {

std::mutex g_dbg_mutex;  // serialises the log writes and the identity
std::atomic<bool> g_to_stdout{false};

constexpr int kDefaultLevel = 6;
constexpr int kLevelUnread = -1;
std::atomic<int> g_level{kLevelUnread};  // the threshold; unread until the first line

int level_from_environment() {
  const char *text = std::getenv("EM_DEBUG_LEVEL");
  if (text == nullptr || *text == '\0') return kDefaultLevel;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > INT_MAX) return kDefaultLevel;
  return int(v);
}

// The process id, read once per process: a forked child reads its own.
std::atomic<pid_t> g_pid{0};

pid_t cached_pid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const int registered =
        pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
    (void)registered;
    pid = getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}
char g_identity[64];  // guarded by g_dbg_mutex; empty: program name

// Bytes of a line kept on the stack; longer lines go to the heap.
constexpr size_t kStackLine = 1024;

int open_log_file() {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  int fd = open(em_paths::kDebugLog, kFlags, 0644);
  if (fd < 0 && errno == ENOENT) {
    std::string dir(em_paths::kDebugLog);
    dir.erase(dir.rfind('/'));
    em_platform::make_dirs(dir.c_str(), 0755);
    fd = open(em_paths::kDebugLog, kFlags, 0644);
  }
  return fd;
}

// The log stays open between lines. It is opened again when the open file
// was deleted (checked at every line, cheaply), and when the path names
// another file, which a rename-style rotation causes (checked at most once
// a second, so a rotated log gets new lines within a second).
int g_log_fd = -1;                                    // guarded by g_dbg_mutex
std::chrono::steady_clock::time_point g_log_checked;  // idem

int open_log() {
  auto now = std::chrono::steady_clock::now();
  if (g_log_fd >= 0) {
    struct stat open_st;
    bool keep = fstat(g_log_fd, &open_st) == 0 && open_st.st_nlink > 0;
    if (keep && now - g_log_checked >= std::chrono::seconds(1)) {
      struct stat path_st;
      keep = stat(em_paths::kDebugLog, &path_st) == 0 && path_st.st_ino == open_st.st_ino &&
             path_st.st_dev == open_st.st_dev;
      g_log_checked = now;
    }
    if (keep) return g_log_fd;
    // A plain descriptor, closed only here: an owner would close it when
    // the process ends while other threads may still write their lines.
    close(g_log_fd);
  }
  g_log_fd = open_log_file();
  g_log_checked = now;
  return g_log_fd;
}

// Writes the prefix of a line into buf (at most size bytes, NUL-terminated)
// and returns its length.
size_t format_prefix(char *buf, size_t size, const char *source_path, int line,
                     const char *function, int level) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
  char thread[50];
  GetThreadName(thread, sizeof thread);
  const char *identity;
  char id_copy[sizeof g_identity];
  {
    std::lock_guard<std::mutex> lock(g_dbg_mutex);
    std::memcpy(id_copy, g_identity, sizeof id_copy);
  }
  identity = id_copy[0] ? id_copy : program_invocation_short_name;
  int n = std::snprintf(buf, size, "%s.%03ldZ %s[%d] %s <%d> %s:%d %s: ", when,
                        long(ts.tv_nsec / 1000000), identity, int(cached_pid()), thread, level,
                        source_path ? source_path : "?", line, function ? function : "?");
  if (n < 0) return 0;
  return size_t(n) < size ? size_t(n) : size - 1;
}

}  // namespace

extern "C" void DbgOutputV(const char *source_path, int line, const char *function, int level,
                           const char *format, va_list args) {
  if (!debug_log_enabled(level)) return;
  const int saved_errno = errno;  // callers log errno after a failure
  char stack_buf[kStackLine];
  // The prefix leaves at least 256 bytes of the stack buffer for the message.
  size_t prefix =
      format_prefix(stack_buf, sizeof stack_buf - 256, source_path, line, function, level);

  char *buf = stack_buf;
  std::unique_ptr<char, decltype(&std::free)> heap(nullptr, &std::free);
  size_t room = sizeof stack_buf - prefix;
  va_list copy;
  va_copy(copy, args);
  errno = saved_errno;  // a "%m" in the format reports the caller's errno
  int n = format ? std::vsnprintf(buf + prefix, room, format, copy) : 0;
  va_end(copy);
  if (n < 0) n = 0;  // a failed format leaves the prefix only
  size_t msg_len = size_t(n);
  if (msg_len >= room) {
    // Too long for the stack: format again on the heap, or truncate.
    heap.reset(static_cast<char *>(std::malloc(prefix + msg_len + 2)));
    if (heap) {
      std::memcpy(heap.get(), stack_buf, prefix);
      buf = heap.get();
      errno = saved_errno;
      std::vsnprintf(buf + prefix, msg_len + 1, format, args);
    } else {
      msg_len = room - 2;  // leaves room for the newline
    }
  }
  // One call is one line.
  for (size_t i = prefix; i < prefix + msg_len; i++) {
    if (buf[i] == '\n' || buf[i] == '\r') buf[i] = ' ';
  }
  buf[prefix + msg_len] = '\n';
  const size_t total = prefix + msg_len + 1;

  {
    std::lock_guard<std::mutex> lock(g_dbg_mutex);
    int fd = open_log();
    if (fd >= 0) em_platform::write_full(fd, buf, total);  // a failed write drops the line
    if (g_to_stdout.load(std::memory_order_relaxed)) {
      em_platform::write_full(STDOUT_FILENO, buf, total);
    }
  }
  errno = saved_errno;
}

extern "C" void DbgOutput(const char *source_path, int line, const char *function, int level,
                          const char *format, ...) {
  va_list args;
  va_start(args, format);
  DbgOutputV(source_path, line, function, level, format, args);
  va_end(args);
}

extern "C" int debug_log_pid(void) {
  return int(cached_pid());
}

extern "C" int debug_log_level(void) {
  int level = g_level.load(std::memory_order_relaxed);
  if (level != kLevelUnread) return level;
  const int saved_errno = errno;
  int expected = kLevelUnread;
  g_level.compare_exchange_strong(expected, level_from_environment());
  errno = saved_errno;
  return g_level.load(std::memory_order_relaxed);
}

extern "C" void debug_log_set_level(int level) {
  if (level < 0) {
    const int saved_errno = errno;
    level = level_from_environment();
    errno = saved_errno;
  }
  g_level.store(level, std::memory_order_relaxed);
}

extern "C" int debug_log_enabled(int level) {
  return level <= debug_log_level();
}

extern "C" void debug_log_to_stdout(int on) {
  g_to_stdout.store(on != 0);
}

extern "C" void debug_log_set_identity(const char *identity) {
  std::lock_guard<std::mutex> lock(g_dbg_mutex);
  std::snprintf(g_identity, sizeof g_identity, "%s", identity ? identity : "");
}
