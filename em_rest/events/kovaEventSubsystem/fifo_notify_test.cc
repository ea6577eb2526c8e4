// Listener sockets in /tmp/kova_event_fifo.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "em_rest/events/kovaEventSubsystem/fifo_notify.h"
#include "em_rest/events/kovaEventSubsystem/kova_test_support.h"
#include "platform/paths.h"
#include "tests/support/test_util.h"

namespace {

using kova_test::Listener;

class FifoNotify : public testing::Test {
 protected:
  void SetUp() override {
    test_util::run(std::string("rm -rf ") + KOVA_EVENT_FIFO_DIR + " && mkdir -p " + KOVA_EVENT_FIFO_DIR);
    test_util::write_file(em_paths::kDebugLog, "");
  }
};

TEST_F(FifoNotify, NoFolderMeansNothingHappens) {
  test_util::run(std::string("rm -rf ") + KOVA_EVENT_FIFO_DIR);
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
  notify_fifo_clients("{\"EventType\":1}", 1);
  ASSERT_TRUE(test_util::wait_for([&] { return ui.messages().size() == 2 && alerts.messages().size() == 1; }));
  EXPECT_EQ(ui.messages(), (std::vector<std::string>{"{\"EventType\":4}", "{\"EventType\":1}"}));
  EXPECT_EQ(alerts.messages(), (std::vector<std::string>{"{\"EventType\":4}"}));
  EXPECT_TRUE(hidden.messages().empty());
  EXPECT_EQ(kova_test::count_in_debug_log("Connecting to [/tmp/kova_event_fifo/gone] failed! (Connection refused)"), 2);
}

// Listeners that appear and go away right after an event, within the same
// tick of the folder's timestamps: every event reaches exactly the
// listeners there at that moment.
TEST_F(FifoNotify, ListenersThatComeAndGoBetweenEventsAreServedAtOnce) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto first = std::make_unique<Listener>("a" + std::to_string(i));
    notify_fifo_clients("{\"n\":1}", 1);
    auto second = std::make_unique<Listener>("b" + std::to_string(i));
    notify_fifo_clients("{\"n\":2}", 1);
    ASSERT_EQ(unlink(first->path().c_str()), 0);
    notify_fifo_clients("{\"n\":3}", 1);
    ASSERT_TRUE(test_util::wait_for(
        [&] { return first->messages().size() == 2 && second->messages().size() == 2; }));
    EXPECT_EQ(first->messages(), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
    EXPECT_EQ(second->messages(), (std::vector<std::string>{"{\"n\":2}", "{\"n\":3}"}));
    ASSERT_EQ(unlink(second->path().c_str()), 0);
  }
  EXPECT_EQ(kova_test::count_in_debug_log("Connecting to"), 0) << kova_test::debug_log();
}

TEST_F(FifoNotify, ClientReadsTheWholeTextThenTheEndOfTheStream) {
  Listener ui("ui");
  std::string big = "{\"Message\":\"" + std::string(300000, 'x') + "\"}";
  notify_fifo_clients(big.c_str(), 1);
  ASSERT_TRUE(test_util::wait_for([&] { return ui.messages().size() == 1; }));
  EXPECT_EQ(ui.messages()[0], big);
}

TEST_F(FifoNotify, ClientThatNeverReadsCannotHoldTheIntake) {
  Listener stuck("stuck", /*reads=*/false);
  Listener ui("ui");
  std::string big(4 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  notify_fifo_clients(big.c_str(), 1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(kova_test::count_in_debug_log("Failed to write to /tmp/kova_event_fifo/stuck fifo: "), 1);
  ASSERT_TRUE(test_util::wait_for([&] { return ui.messages().size() == 1; }));
  EXPECT_EQ(ui.messages()[0].size(), big.size());
}

}  // namespace
