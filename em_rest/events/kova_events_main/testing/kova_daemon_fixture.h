// The fixture of the tests that run kova_events as a real daemon in the
// test's sandbox: a fresh EM (no storage, empty debug log, bay 1 active),
// the daemon started and stopped by pid, and the tools that talk to it.
// Tests only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "platform/paths.h"
#include "testing/test_util.h"

namespace kova_daemon_test {

inline const std::string kDaemon =
    test_util::program("em_rest/events/kova_events_main/kova_events");
inline const std::string kTool = test_util::program("tools/kova-subscriptions/kova-subscriptions");
inline const std::string kEmEvent = test_util::program("tools/em-event/em-event");

// Runs kova-subscriptions; returns its exit status, output in *out
// (stdout and stderr).
inline int tool(const std::string &args, std::string *out = nullptr) {
  return test_util::run(kTool + " " + args + " 2>&1", out);
}

class KovaEventsDaemon : public testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from an EM that never ran kova_events.
    test_util::run(std::string("rm -rf /tmp/kova_event_fifo ") + em_paths::kStorageDir +
                   " && mkdir -p /var/lib/em-platform /tmp/kova_event_fifo");
    test_util::write_file(em_paths::kDebugLog, "");
    test_util::write_file(em_paths::kConfigFile, "role=active\nbay=1\nmate=2\nifname=lo\n");
  }
  void TearDown() override { stop(); }

  // Starts the daemon (with `environment`, variable settings put
  // in front of the command) and waits until its command socket answers.
  void start(const std::string &environment = "") {
    ASSERT_EQ(test_util::run(environment + " " + kDaemon), 0);
    ASSERT_TRUE(test_util::wait_for([] { return tool("list") == 0; }));
  }
  void stop() {
    std::string pid_text =
        test_util::read_file(std::string(em_paths::kRunDir) + "/kova_events_d.pid");
    pid_t pid = pid_text.empty() ? 0 : pid_t(std::stol(pid_text));
    if (pid <= 0 || kill(pid, 0) != 0) return;
    kill(pid, SIGTERM);
    if (!test_util::wait_for([pid] { return kill(pid, 0) != 0; }, std::chrono::seconds(5))) {
      kill(pid, SIGKILL);
      test_util::wait_for([pid] { return kill(pid, 0) != 0; });
    }
  }
  void send_event(const std::string &args) {
    ASSERT_EQ(test_util::run(kEmEvent + " send " + args), 0) << args;
  }
};

}  // namespace kova_daemon_test
