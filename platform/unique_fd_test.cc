// The descriptor owner: every way of dropping a descriptor closes it
// exactly once and keeps errno; close() reports what close reported;
// release and move hand ownership on without closing.
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <utility>

namespace {

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

int new_fd() {
  return eventfd(0, EFD_CLOEXEC);
}

TEST(UniqueFd, EachWayOfDroppingClosesOnceAndKeepsErrno) {
  struct Case {
    const char *what;
    void (*drop)(em_platform::UniqueFd &owner);
  };
  const Case cases[] = {
      {"reset", [](em_platform::UniqueFd &o) { o.reset(); }},
      {"reset to another", [](em_platform::UniqueFd &o) { o.reset(new_fd()); }},
      {"move-assigned over", [](em_platform::UniqueFd &o) { o = em_platform::UniqueFd(new_fd()); }},
      {"destroyed", [](em_platform::UniqueFd &o) { em_platform::UniqueFd gone(std::move(o)); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    em_platform::UniqueFd owner(new_fd());
    const int fd = owner.get();
    ASSERT_TRUE(owner.valid());
    errno = ENOSPC;
    c.drop(owner);
    EXPECT_EQ(errno, ENOSPC);   // an error path keeps the errno it returns
    EXPECT_FALSE(is_open(fd));  // a new descriptor, if any, was made before the old one closed
    owner.reset();
    EXPECT_FALSE(owner.valid());
  }
}

TEST(UniqueFd, CloseReportsCloseResultAndOwnsNothingAfter) {
  em_platform::UniqueFd owner(new_fd());
  const int fd = owner.get();
  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(owner.valid());
  EXPECT_FALSE(is_open(fd));

  // Closed behind the owner's back: close() says so instead of hiding it.
  em_platform::UniqueFd stale(new_fd());
  ASSERT_EQ(::close(stale.get()), 0);
  errno = 0;
  EXPECT_EQ(stale.close(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(stale.valid());

  errno = 0;
  EXPECT_EQ(em_platform::UniqueFd().close(), -1);  // nothing held
  EXPECT_EQ(errno, EBADF);
}

TEST(UniqueFd, ReleaseAndMoveHandOwnershipOnWithoutClosing) {
  em_platform::UniqueFd first(new_fd());
  const int fd = first.get();
  em_platform::UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), fd);
  EXPECT_TRUE(is_open(fd));

  EXPECT_EQ(second.release(), fd);
  EXPECT_FALSE(second.valid());
  second.reset();  // owns nothing: must not close the released descriptor
  EXPECT_TRUE(is_open(fd));
  ::close(fd);

  EXPECT_FALSE(em_platform::UniqueFd(-1).valid());
  EXPECT_FALSE(em_platform::UniqueFd(-7).valid());  // a failed call's result owns nothing
}

}  // namespace
