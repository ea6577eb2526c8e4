// Named threads, thread count and the monotonic condition variable.
#include "platform/threads.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

#include "platform/paths.h"
#include "testing/test_util.h"

namespace {

struct seen {
  char name[50];
  std::string comm;
  long tid = 0;
  std::atomic<bool> done{false};
  std::atomic<bool> release{false};
};

void *record_names(void *p) {
  auto *s = static_cast<seen *>(p);
  GetThreadName(s->name, sizeof s->name);
  s->tid = syscall(SYS_gettid);
  std::string path = "/proc/self/task/" + std::to_string(s->tid) + "/comm";
  s->comm = test_util::read_file(path);
  s->done = true;
  while (!s->release) usleep(1000);
  return p;
}

TEST(Threads, NamesShowInProcAndInFullThroughGetThreadName) {
  const char *kLong = "a_thread_name_longer_than_fifteen";
  seen s{};
  pthread_t t;
  ASSERT_EQ(Create_Thread(&t, nullptr, record_names, &s, kLong), 0);
  ASSERT_TRUE(test_util::wait_for([&] { return s.done.load(); }));
  EXPECT_STREQ(s.name, kLong);
  EXPECT_EQ(s.comm, std::string(kLong, 15) + "\n");
  s.release = true;
  void *ret = nullptr;
  ASSERT_EQ(pthread_join(t, &ret), 0);
  EXPECT_EQ(ret, &s);

  static seen d;  // outlives the test: the detached thread may still read it
  ASSERT_EQ(Create_Thread_Detached(record_names, &d, "detached"), 0);
  ASSERT_TRUE(test_util::wait_for([&] { return d.done.load(); }));
  EXPECT_STREQ(d.name, "detached");
  EXPECT_EQ(d.comm, "detached\n");
  d.release = true;
  const std::string task = "/proc/self/task/" + std::to_string(d.tid);
  EXPECT_TRUE(test_util::wait_for([&] { return access(task.c_str(), F_OK) != 0; }))
      << "detached thread did not end";
}

TEST(Threads, GetThreadNameTruncatesToTheBufferAndNamesTheMainThread) {
  // The kernel's name of this thread: the program name cut to 15
  // characters, or the emulator's when the test runs under one.
  std::string comm = test_util::read_file("/proc/self/task/" + std::to_string(gettid()) + "/comm");
  ASSERT_FALSE(comm.empty());
  comm.pop_back();  // the newline
  char small[5];
  GetThreadName(small, sizeof small);
  EXPECT_EQ(std::string(small), comm.substr(0, 4));
  char full[50];
  GetThreadName(full, sizeof full);
  EXPECT_EQ(std::string(full), comm);
}

TEST(Threads, ThreadCountFollowsStartedThreads) {
  const int before = Thread_Count();
  ASSERT_GE(before, 1);
  seen s{};
  pthread_t t;
  ASSERT_EQ(Create_Thread(&t, nullptr, record_names, &s, "counted"), 0);
  ASSERT_TRUE(test_util::wait_for([&] { return s.done.load(); }));
  EXPECT_EQ(Thread_Count(), before + 1);
  Log_Threads();
  std::string log = test_util::read_file(em_paths::kDebugLog);
  EXPECT_NE(log.find(": counted\n"), std::string::npos) << log;
  s.release = true;
  pthread_join(t, nullptr);
}

TEST(Threads, CondVarWaitsOnTheMonotonicClock) {
  pthread_cond_t cond;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  ASSERT_EQ(_zel_cond_init(&cond), 0);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  timespec deadline = start;
  deadline.tv_nsec += 50 * 1000 * 1000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000;
  }
  pthread_mutex_lock(&mutex);
  // A realtime clock would read this monotonic deadline as decades ago and
  // still time out at once; the elapsed check below tells the two apart.
  int rc = pthread_cond_timedwait(&cond, &mutex, &deadline);
  pthread_mutex_unlock(&mutex);
  EXPECT_EQ(rc, ETIMEDOUT);
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  double elapsed = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
  EXPECT_GE(elapsed, 0.049);
  pthread_cond_destroy(&cond);
}

}  // namespace
