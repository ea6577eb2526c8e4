// Named threads: the kernel's comm name (15 characters) for /proc, and the
// full name in a thread_local for GetThreadName and the debug log.
#include "platform/threads.h"

#include <dirent.h>
#include <limits.h>
#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/dbg.h"

namespace {

constexpr const char *kSource = "platform/threads";
// Longest name kept, as GetThreadName's callers pass 50-byte buffers.
constexpr size_t kThreadNameMax = 49;

thread_local char t_name[kThreadNameMax + 1];  // empty: use the kernel's comm

struct start_args {
  thread_fn fn;
  void *arg;
  char name[kThreadNameMax + 1];
};

void *thread_start(void *p) {
  std::unique_ptr<start_args> args(static_cast<start_args *>(p));
  std::memcpy(t_name, args->name, sizeof t_name);
  char comm[16];  // the kernel keeps 15 characters
  const size_t n = strnlen(args->name, sizeof comm - 1);
  std::memcpy(comm, args->name, n);
  comm[n] = '\0';
  pthread_setname_np(pthread_self(), comm);
  thread_fn fn = args->fn;
  void *arg = args->arg;
  args.reset();
  return fn(arg);
}

int start(pthread_t *thread, const pthread_attr_t *attr, thread_fn fn, void *arg,
          const char *name) {
  if (fn == nullptr) return EINVAL;
  auto *args = new (std::nothrow) start_args{fn, arg, {}};
  if (args == nullptr) return ENOMEM;
  std::snprintf(args->name, sizeof args->name, "%s", name ? name : "");
  int rc = pthread_create(thread, attr, thread_start, args);
  if (rc != 0) delete args;
  return rc;
}

// Under a user-mode emulator (the armhf build runs here under qemu-arm)
// the process also holds the emulator's own threads, started before the
// program (and started again in a forked child): they are not the
// program's threads and are not counted. The emulator answers
// /proc/self/exe with the program, while the main task's exe shows the
// emulator itself. Set once before main; read-only after.
int g_emulator_threads = 0;

__attribute__((constructor)) void note_emulator_threads() {
  char self[PATH_MAX] = "", task[PATH_MAX] = "";
  const std::string main_task = "/proc/self/task/" + std::to_string(getpid());
  if (readlink("/proc/self/exe", self, sizeof self - 1) < 0 ||
      readlink((main_task + "/exe").c_str(), task, sizeof task - 1) < 0 ||
      std::strcmp(self, task) == 0) {
    return;  // not emulated
  }
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != getpid()) ++g_emulator_threads;
  }
  closedir(d);
}

// Reads /proc/self/task/<tid>/comm without the newline.
std::string task_comm(const char *tid) {
  std::string path = std::string("/proc/self/task/") + tid + "/comm";
  FILE *f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return "?";
  char buf[64] = "";
  if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
  std::fclose(f);
  buf[std::strcspn(buf, "\n")] = '\0';
  return buf;
}

}  // namespace

extern "C" int Create_Thread(pthread_t *thread, const pthread_attr_t *attr, thread_fn fn, void *arg,
                             const char *name) {
  if (thread == nullptr) return EINVAL;
  return start(thread, attr, fn, arg, name);
}

extern "C" int Create_Thread_Detached(thread_fn fn, void *arg, const char *name) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (rc == 0) rc = start(&thread, &attr, fn, arg, name);
  pthread_attr_destroy(&attr);
  return rc;
}

extern "C" void GetThreadName(char *buf, int size) {
  if (buf == nullptr || size <= 0) return;
  if (t_name[0] != '\0') {
    std::snprintf(buf, size_t(size), "%s", t_name);
    return;
  }
  char comm[16] = "";
  if (pthread_getname_np(pthread_self(), comm, sizeof comm) != 0) std::strcpy(comm, "?");
  std::snprintf(buf, size_t(size), "%s", comm);
}

extern "C" int Thread_Count(void) {
  FILE *f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return -1;
  char line[256];
  int count = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Threads: %d", &count) == 1) break;
  }
  std::fclose(f);
  return count < 0 ? count : count - g_emulator_threads;
}

extern "C" void Log_Threads(void) {
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) {
    DbgOutput(kSource, __LINE__, __func__, 4, "cannot list threads: %s", std::strerror(errno));
    return;
  }
  DbgOutput(kSource, __LINE__, __func__, 6, "%d threads", Thread_Count());
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    DbgOutput(kSource, __LINE__, __func__, 6, "thread %s: %s", e->d_name,
              task_comm(e->d_name).c_str());
  }
  closedir(d);
}

extern "C" int _zel_cond_init(pthread_cond_t *cond) {
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return rc;
}
