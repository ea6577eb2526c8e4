// Listener sockets in /tmp/kova_event_fifo.
#include "em_rest/events/kovaEventSubsystem/fifo_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/testing/kova_test_support.h"
#include "platform/paths.h"
#include "testing/test_util.h"

namespace {

using kova_test::Listener;

// Every test starts with an empty listener folder and an empty debug log, so counts of log lines
// cover only its own events. The listing inside notify_fifo_clients is static and outlives a test;
// the recreated folder has other times, or was listed too recently to be relied on, so it is read
// anew.
class FifoNotify : public testing::Test {
 protected:
  void SetUp() override {
    test_util::run(std::string("rm -rf ") + KOVA_EVENT_FIFO_DIR + " && mkdir -p " +
                   KOVA_EVENT_FIFO_DIR);
    test_util::write_file(em_paths::kDebugLog, "");
  }
};

TEST_F(FifoNotify, NoFolderMeansNothingHappens) {
  test_util::run(std::string("rm -rf ") + KOVA_EVENT_FIFO_DIR);
  // The stat of the missing folder fails, so the call returns before any connect and logs nothing.
  EXPECT_EQ(notify_fifo_clients("{}", 1), 0);
  EXPECT_EQ(kova_test::debug_log(), "");
}

TEST_F(FifoNotify, AlertsPrefixHiddenNamesAndStaleSockets) {
  Listener ui("ui");
  Listener alerts("alerts.ui");
  Listener hidden(".hidden");
  {
    Listener gone("gone");  // its file stays behind without a listener
  }
  notify_fifo_clients("{\"EventType\":4}", 4);
  // With type 1 the "alerts." prefix is passed over, so "ui" ends with two messages and
  // "alerts.ui" with one.
  notify_fifo_clients("{\"EventType\":1}", 1);
  ASSERT_TRUE(test_util::wait_for(
      [&] { return ui.messages().size() == 2 && alerts.messages().size() == 1; }));
  EXPECT_EQ(ui.messages(), (std::vector<std::string>{"{\"EventType\":4}", "{\"EventType\":1}"}));
  EXPECT_EQ(alerts.messages(), (std::vector<std::string>{"{\"EventType\":4}"}));
  EXPECT_TRUE(hidden.messages().empty());
  // The count is two because the socket file left by "gone" is still listed and each of the two
  // events tries to connect to it.
  EXPECT_EQ(kova_test::count_in_debug_log(
                "Connecting to [/tmp/kova_event_fifo/gone] failed! (Connection refused)"),
            2);
}

// Listeners that appear and go away right after an event, within the same
// tick of the folder's timestamps: every event reaches exactly the
// listeners there at that moment.
TEST_F(FifoNotify, ListenersThatComeAndGoBetweenEventsAreServedAtOnce) {
  // Each round adds two names and removes two, moments after a listing, so the folder's times may
  // not move in between. Only the repeated listing within the margin after a change keeps the
  // names right here.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto first = std::make_unique<Listener>("a" + std::to_string(i));
    notify_fifo_clients("{\"n\":1}", 1);
    auto second = std::make_unique<Listener>("b" + std::to_string(i));
    notify_fifo_clients("{\"n\":2}", 1);
    // Only the name goes away; the Listener object stays, so its two earlier messages can still be
    // read below. The third event must no longer find it.
    ASSERT_EQ(unlink(first->path().c_str()), 0);
    notify_fifo_clients("{\"n\":3}", 1);
    ASSERT_TRUE(test_util::wait_for(
        [&] { return first->messages().size() == 2 && second->messages().size() == 2; }));
    EXPECT_EQ(first->messages(), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
    EXPECT_EQ(second->messages(), (std::vector<std::string>{"{\"n\":2}", "{\"n\":3}"}));
    ASSERT_EQ(unlink(second->path().c_str()), 0);
  }
  // A removed name kept in an old listing would make a connect fail and leave a line here.
  EXPECT_EQ(kova_test::count_in_debug_log("Connecting to"), 0) << kova_test::debug_log();
}

TEST_F(FifoNotify, ClientReadsTheWholeTextThenTheEndOfTheStream) {
  Listener ui("ui");
  // The text is 300014 bytes, usually more than a socket buffer takes at once, so write_all has to
  // go through partial sends and poll for room.
  std::string big = "{\"Message\":\"" + std::string(300000, 'x') + "\"}";
  notify_fifo_clients(big.c_str(), 1);
  ASSERT_TRUE(test_util::wait_for([&] { return ui.messages().size() == 1; }));
  EXPECT_EQ(ui.messages()[0], big);
}

TEST_F(FifoNotify, ClientThatNeverReadsCannotHoldTheIntake) {
  Listener stuck("stuck", /*reads=*/false);
  Listener ui("ui");
  // 4 << 20 is 4194304 bytes, enough to fill the buffer of a client that does not read, so that
  // write_all runs into its 1000 ms deadline.
  std::string big(4 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  notify_fifo_clients(big.c_str(), 1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(kova_test::count_in_debug_log("Failed to write to /tmp/kova_event_fifo/stuck fifo: "),
            1);
  ASSERT_TRUE(test_util::wait_for([&] { return ui.messages().size() == 1; }));
  EXPECT_EQ(ui.messages()[0].size(), big.size());
}

// A listener whose backlog is full: the connect waits for it up to the
// time limit. One that accepts meanwhile gets the text; one that never
// accepts is given up, and the intake goes on.
TEST_F(FifoNotify, ListenerWithAFullBacklogIsWaitedForWithinTheLimit) {
  struct Case {
    const char *name;
    bool accepts;  // starts accepting 300 ms after the notification began
  };
  for (const Case c : {Case{"late", true}, Case{"never", false}}) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, since the setup runs once for both and the counts below are per case.
    test_util::write_file(em_paths::kDebugLog, "");
    const std::string path = std::string(KOVA_EVENT_FIFO_DIR) + "/" + c.name;
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(server, 0), 0);
    // Fill the backlog with connections that are never served.
    std::vector<int> fillers;
    for (;;) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      // On a full backlog a non-blocking connect fails at once instead of waiting, which ends the
      // filling.
      if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        break;
      }
      fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());
    std::string got;
    std::thread acceptor([&] {
      if (!c.accepts) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // One accept more than there are fillers: the extra one is the connection made by
      // notify_fifo. Filler connections send nothing, so only its text ends up in `got`.
      for (size_t i = 0; i <= fillers.size(); ++i) {
        int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        char buf[64];
        ssize_t n;
        std::string text;
        while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        close(fd);
        if (!text.empty()) got = text;
      }
    });
    auto start = std::chrono::steady_clock::now();
    // Called directly because notify_fifo_clients drops the result. In the "late" case the 300 ms
    // delay lies within the 1000 ms limit, so the second, blocking connect succeeds.
    const int rc = notify_fifo(path.c_str(), "{\"n\":1}");
    auto took = std::chrono::steady_clock::now() - start;
    // The fillers must be closed before the join: the acceptor's read on a filler connection
    // returns only at its end of stream, so joining first would hang.
    for (int fd : fillers) close(fd);
    acceptor.join();
    close(server);
    unlink(path.c_str());
    EXPECT_LT(took, std::chrono::seconds(10));
    if (c.accepts) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(got, "{\"n\":1}");
      EXPECT_EQ(kova_test::count_in_debug_log("Connecting to"), 0) << kova_test::debug_log();
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(kova_test::count_in_debug_log("Connecting to [" + path + "] failed! ("), 1)
          << kova_test::debug_log();
    }
  }
}

}  // namespace
