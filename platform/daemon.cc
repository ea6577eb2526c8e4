// daemon_create and the start-up hand-shake, the start-up gate, program
// execution and the FIPS switch.
//
// Hand-shake: the launcher forks once; the child starts a new session and
// keeps the write end of a close-on-exec pipe. It writes "OK" when the
// daemon signals that start-up finished, or "E:<reason>" when it could not
// start. The launcher returns 0 on "OK"; on anything else it reaps the
// child and reports why it ended.
#include "platform/daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "platform/dbg.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

extern char **environ;

namespace {

constexpr const char *kSource = "platform/daemon";
constexpr const char kReady[] = "OK";
constexpr const char kFailPrefix[] = "E:";

// Write end of the hand-shake pipe in the daemon; -1 elsewhere.
std::atomic<int> g_ready_fd{-1};

// Takes the hand-shake pipe's write end from g_ready_fd (empty when another
// thread took it first, and outside the daemon).
em_platform::UniqueFd take_ready_fd() {
  return em_platform::UniqueFd(g_ready_fd.exchange(-1));
}

bool valid_identity(const char *identity) {
  if (identity == nullptr || identity[0] == '\0' || std::strlen(identity) > 64) return false;
  if (std::strcmp(identity, ".") == 0 || std::strcmp(identity, "..") == 0) return false;
  return std::strchr(identity, '/') == nullptr;
}

std::string pid_file_path(const char *identity) {
  return std::string(em_paths::kRunDir) + "/" + identity + ".pid";
}

// In the daemon: reports a start-up failure to the launcher and ends.
[[noreturn]] void fail_start_text(const std::string &text) {
  std::string msg = kFailPrefix + text;
  {
    em_platform::UniqueFd fd = take_ready_fd();
    if (fd.valid()) em_platform::write_full(fd.get(), msg.data(), msg.size());
  }
  _exit(1);
}
[[noreturn]] void fail_start(const char *what) {
  fail_start_text(std::string(what) + ": " + std::strerror(errno));
}

// The daemon's pid file stays open under an exclusive lock for the
// daemon's whole life. The lock, not the file's presence, says that a
// daemon of this identity runs: a second one never overwrites or removes
// the running one's file, and the file a killed daemon left is taken over.
em_platform::UniqueFd g_pid_fd;  // in the daemon: the locked pid file; set once, before main_fn

// Opens and locks the pid file. Returns the descriptor, or -1 with errno
// (EWOULDBLOCK: another process holds it).
int lock_pid_file(const std::string &path) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    em_platform::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      // A link in its place is replaced, never followed.
      if (errno == ELOOP && unlink(path.c_str()) == 0) continue;
      return -1;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return -1;
    // The previous holder may have removed the file between our open and
    // our lock: then lock the file that is there now.
    struct stat held, named;
    if (fstat(fd.get(), &held) == 0 && stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd.release();
    }
  }
  errno = EAGAIN;
  return -1;
}

// The pid a pid file names, or 0.
int pid_in_file(const std::string &path) {
  int pid = 0;
  FILE *f = std::fopen(path.c_str(), "re");
  if (f != nullptr) {
    if (std::fscanf(f, "%d", &pid) != 1) pid = 0;
    std::fclose(f);
  }
  return pid;
}

// In the daemon: claims and writes the pid file. A daemon of the same
// identity that is still ending gets kPidFileWait to let go of it.
void claim_pid_file(const char *identity) {
  constexpr auto kPidFileWait = std::chrono::seconds(10);
  const std::string path = pid_file_path(identity);
  const auto deadline = std::chrono::steady_clock::now() + kPidFileWait;
  int fd;
  while ((fd = lock_pid_file(path)) < 0) {
    if (errno != EWOULDBLOCK) fail_start("pid file");
    if (std::chrono::steady_clock::now() >= deadline)
      fail_start_text("already running (pid " + std::to_string(pid_in_file(path)) + ")");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string pid_text = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, pid_text.data(), pid_text.size(), 0) != static_cast<ssize_t>(pid_text.size())) {
    fail_start("pid file");
  }
  g_pid_fd.reset(fd);
}

// In the daemon, at its end: removes the pid file if it is still ours (it
// names this process), then lets go of the lock.
void release_pid_file(const char *identity) {
  if (!g_pid_fd.valid()) return;
  const std::string path = pid_file_path(identity);
  struct stat held, named;
  if (pid_in_file(path) == getpid() && fstat(g_pid_fd.get(), &held) == 0 &&
      stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
      held.st_dev == named.st_dev) {
    unlink(path.c_str());
  }
  g_pid_fd.reset();
}

// In the daemon: detaches from the terminal and claims the pid file.
void become_daemon(const char *identity) {
  if (setsid() < 0) fail_start("setsid");
  if (chdir("/") != 0) fail_start("chdir /");
  em_platform::UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) fail_start("open /dev/null");
  for (int fd = 0; fd <= 2; fd++) {
    if (dup2(null_fd.get(), fd) < 0) fail_start("dup2");
  }
  if (null_fd.get() <= 2) null_fd.release();  // it is one of the standard descriptors now
  null_fd.reset();
  if (em_platform::make_dirs(em_paths::kRunDir, 0755) != 0) fail_start(em_paths::kRunDir);
  claim_pid_file(identity);
}

// In the launcher: waits for the hand-shake. Returns the exit status for
// the launching process.
int await_daemon(const char *identity, pid_t child, em_platform::UniqueFd read_fd) {
  std::string got;
  char buf[256];
  for (;;) {
    ssize_t n = read(read_fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, size_t(n));
    if (got == kReady) break;
  }
  read_fd.reset();
  if (got == kReady) return 0;

  int status = 0;
  pid_t w;
  do {
    w = waitpid(child, &status, 0);
  } while (w < 0 && errno == EINTR);
  // A daemon that died cannot remove its own pid file; a file that names
  // another process is not ours to remove.
  const std::string pid_file = pid_file_path(identity);
  if (pid_in_file(pid_file) == child) unlink(pid_file.c_str());
  if (got.rfind(kFailPrefix, 0) == 0) {
    std::fprintf(stderr, "%s: start-up failed: %s\n", identity, got.c_str() + 2);
  } else if (w == child && WIFEXITED(status)) {
    std::fprintf(stderr, "%s: start-up failed: daemon exited with status %d\n", identity,
                 WEXITSTATUS(status));
  } else if (w == child && WIFSIGNALED(status)) {
    std::fprintf(stderr, "%s: start-up failed: daemon killed by signal %d (%s)\n", identity,
                 WTERMSIG(status), strsignal(WTERMSIG(status)));
  } else {
    std::fprintf(stderr, "%s: start-up failed: daemon ended before start-up finished\n", identity);
  }
  if (w == child && WIFEXITED(status) && WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  return 1;
}

}  // namespace

extern "C" int daemon_create(const char *identity, daemon_main_fn main_fn, int argc, char **argv) {
  if (!valid_identity(identity) || main_fn == nullptr) {
    std::fprintf(stderr, "%s: start-up failed: %s\n", identity ? identity : "daemon",
                 std::strerror(EINVAL));
    return 1;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "%s: start-up failed: pipe: %s\n", identity, std::strerror(errno));
    return 1;
  }
  em_platform::UniqueFd read_end(fds[0]);
  em_platform::UniqueFd write_end(fds[1]);
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "%s: start-up failed: fork: %s\n", identity, std::strerror(errno));
    return 1;
  }
  if (child > 0) {
    write_end.reset();
    return await_daemon(identity, child, std::move(read_end));
  }

  // The daemon.
  read_end.reset();
  g_ready_fd.store(write_end.release());
  debug_log_set_identity(identity);
  become_daemon(identity);
  DbgOutput(kSource, __LINE__, __func__, 6, "daemon %s started, pid %d", identity, int(getpid()));
  int rc = main_fn(argc, argv);
  // A main function that returns without signalling ends the hand-shake too;
  // the launcher then reports its exit status.
  release_pid_file(identity);
  DbgOutput(kSource, __LINE__, __func__, 6, "daemon %s exiting with status %d", identity, rc);
  take_ready_fd().reset();
  std::exit(rc);
}

extern "C" void daemon_signal_daemonize_complete(void) {
  em_platform::UniqueFd fd = take_ready_fd();
  if (fd.valid()) em_platform::write_full(fd.get(), kReady, sizeof kReady - 1);
}

extern "C" int processgate_wait_stage(int stage, int timeout_s) {
  const std::string gate = std::string(em_paths::kRunDir) + "/processgate";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  bool logged = false;
  for (;;) {
    FILE *f = std::fopen(gate.c_str(), "re");
    if (f == nullptr) return 0;  // no gate: start-up is not sequenced here
    int reached = 0;
    int n = std::fscanf(f, "%d", &reached);
    std::fclose(f);
    if (n == 1 && reached >= stage) return 0;
    if (timeout_s >= 0 && std::chrono::steady_clock::now() >= deadline) return -1;
    if (!logged) {
      DbgOutput(kSource, __LINE__, __func__, 6, "waiting for start-up stage %d", stage);
      logged = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

extern "C" int execute_normal(const char *const argv[]) {
  if (argv == nullptr || argv[0] == nullptr) return 127;
  pid_t pid;
  // posix_spawn: a fork and execv (no shell, no PATH search) that is safe
  // in a threaded process and reports a failed exec as its result.
  int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char *const *>(argv), environ);
  if (rc != 0) {
    DbgOutput(kSource, __LINE__, __func__, 4, "cannot run %s: %s", argv[0], std::strerror(rc));
    return 127;
  }
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return 127;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

extern "C" int FIPS_mode_set_based_on_kernel(void) {
  FILE *f = std::fopen("/proc/sys/crypto/fips_enabled", "re");
  int enabled = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%d", &enabled) != 1) enabled = 0;
    std::fclose(f);
  }
  if (enabled == 1 && EVP_default_properties_enable_fips(nullptr, 1) != 1) {
    DbgOutput(kSource, __LINE__, __func__, 3,
              "kernel is in FIPS mode but OpenSSL's FIPS "
              "provider could not be enabled");
  }
  return EVP_default_properties_is_fips_enabled(nullptr);
}
