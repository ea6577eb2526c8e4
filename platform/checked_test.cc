// The checked calls and the checked lock guard: the exact failure lines,
// the source path they carry, the non-fatal close failure that keeps errno,
// and a guard that releases its mutex on every way out of its scope.
#include "platform/checked.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/checked_lock.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "testing/test_util.h"

#define EM_CHECK_SOURCE "platform/checked_test"

namespace {

std::string debug_log() {
  return test_util::read_file(em_paths::kDebugLog);
}

// An error-checking mutex, so misuse fails instead of hanging.
struct errorcheck_mutex {
  pthread_mutex_t m;
  errorcheck_mutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&m, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~errorcheck_mutex() { pthread_mutex_destroy(&m); }
};

int returns(int v) {
  return v;
}
void *null_pointer() {
  return nullptr;
}

// The dying child is forked ("fast" style), so it writes its line to this
// process's private debug log.
TEST(CheckedDeathTest, EachFailureWritesItsLineUnderTheBoundSourceAndAborts) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char *what;
    void (*fn)();
    const char *line;
  };
  const Case cases[] = {
      {"zero", [] { EM_CHECK_ZERO(returns(22)); }, "EXCEPTION: returns(22) = 22"},
      {"non-negative", [] { EM_CHECK_NONNEG(returns(-5)); }, "EXCEPTION: returns(-5) = -5"},
      {"condition", [] { EM_CHECK(returns(1) == 2); }, "EXCEPTION: returns(1) == 2 = 0"},
      {"own text", [] { EM_FAIL_VALUE("fd", -1); }, "EXCEPTION: fd = -1"},
      {"null", [] { EM_CHECK_NOT_NULL(null_pointer()); }, "EXCEPTION: null_pointer() is NULL"},
      {"equal", [] { EM_CHECK_EQ(returns(3), 1); }, "EXCEPTION: expected 1, got returns(3) = 3"},
      {"expected texts", [] { EM_FAIL_EXPECTED("1", "Thread_Count()", 4); },
       "EXCEPTION: expected 1, got Thread_Count() = 4"},
      {"close of a closed descriptor", [] { EM_CHECK_CLOSE(close(-1)); },
       "EXCEPTION: close(-1) ended with EBADF"},
      {"close of an empty owner, own text",
       [] {
         em_platform::UniqueFd fd;
         EM_CHECK_CLOSE_AS("close(fd)", fd.close());
       },
       "EXCEPTION: close(fd) ended with EBADF"},
      {"lock held by this thread",
       [] {
         static errorcheck_mutex em;
         EM_LOCK_GUARD(held, &em.m);
         EM_LOCK_GUARD(again, &em.m);
       },
       "EXCEPTION: pthread_mutex_lock(&em.m) = 35"},
#ifndef __SANITIZE_THREAD__  // the thread sanitizer ends the process itself at such an unlock
      {"unlock without holding",
       [] {
         static errorcheck_mutex em;
         EM_LOCK_GUARD(held, &em.m);
         pthread_mutex_unlock(&em.m);
         held.unlock();
       },
       "EXCEPTION: pthread_mutex_unlock(&em.m) = 1"},
#endif
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.fn(), "");
    const std::string log = debug_log();
    const size_t at = log.rfind(c.line);
    ASSERT_NE(at, std::string::npos) << log;
    const size_t start = log.rfind('\n', at) + 1;
    EXPECT_NE(log.substr(start, at - start).find("platform/checked_test:"), std::string::npos)
        << log.substr(start);
  }
}

TEST(Checked, OtherCloseFailuresAreLoggedAndKeepErrno) {
  // A close-type call that fails with another errno than EBADF: one line,
  // and the caller still sees why it failed.
  auto failing_close = [] {
    errno = EIO;
    return -1;
  };
  EM_CHECK_CLOSE(failing_close());
  EXPECT_EQ(errno, EIO);
  EXPECT_NE(debug_log().find("failing_close() = -1; errno=5"), std::string::npos);
}

TEST(CheckedLock, ReleasesOnEveryWayOutAndRelocks) {
  errorcheck_mutex em;
  auto returns_early = [&em](bool early) {
    EM_LOCK_GUARD(held, &em.m);
    if (early) return 1;
    return 2;
  };
  for (bool early : {true, false}) {
    returns_early(early);
    ASSERT_EQ(pthread_mutex_trylock(&em.m), 0) << early;
    pthread_mutex_unlock(&em.m);
  }
  {
    EM_LOCK_GUARD(held, &em.m);
    EXPECT_EQ(held.mutex(), &em.m);
    held.unlock();
    ASSERT_EQ(pthread_mutex_trylock(&em.m), 0);  // released early
    pthread_mutex_unlock(&em.m);
    held.lock();
    EXPECT_EQ(pthread_mutex_trylock(&em.m), EBUSY);
  }  // a relocked guard releases at the end too
  EXPECT_EQ(pthread_mutex_trylock(&em.m), 0);
  pthread_mutex_unlock(&em.m);
}

}  // namespace
