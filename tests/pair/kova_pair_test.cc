// kova_events on the simulated pair: an event put on an EM's bus reaches a
// subscriber over verified HTTPS, subscriptions survive a restart, and the
// event identifiers of the two EMs never collide, across restarts too.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test_util.h"
#include "tests/pair/testing/pair_fixture.h"

namespace pair_test {
namespace {

using namespace std::chrono_literals;

// Runs events end to end on both EMs and judges them by what an HTTPS subscriber on each EM has
// written to its file. SetUp builds the chain in order: certificates once for the pair, then on
// each EM the running daemon, the CA file, the subscriber and last the subscription. The test puts
// events on the bus with send_event, polls the subscriber's file through wait_for_ids, and
// compares the identifiers that received_ids extracts. That file only grows during a test, so the
// counts are totals since SetUp.
constexpr const char *kReceived = "/tmp/received.jsonl";

class KovaPair : public PairTest {
 protected:
  void SetUp() override {
    PairTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it must be checked
    // before pair_ is used.
    if (HasFatalFailure()) return;
    certs_ = test_util::binary("tests/pair/certs-" + pair_->name());
    ASSERT_EQ(test_util::run("rm -rf '" + certs_ + "' && sh '" + test_util::source_dir() +
                             "/testing/make_test_certs.sh' '" + certs_ + "'"),
              0);
    for (char em : {'A', 'B'}) {
      ASSERT_TRUE(test_util::wait_for(
          [&] { return exec_on(em, "test -S /run/em-platform/cmd-2203.sock") == 0; }, 20s))
          << "kova_events does not run on EM " << em;
      // The copy replaces the whole file, leaving the test CA as its content before the
      // subscription exists.
      ASSERT_EQ(exec_on(em, "mkdir -p /var/lib/em-platform/storage && cp '" + certs_ +
                                "/ca.pem' /var/lib/em-platform/storage/kova_event_certificates.txt"),
                0);
      // The trailing & makes the shell return at once, so a result of 0 does not show that the
      // subscriber is up; the wait for its file does.
      ASSERT_EQ(exec_on(em, "python3 '" + test_util::source_dir() +
                                "/tests/pair/https_subscriber.py' 8443 '" + certs_ + "/server.pem' '" +
                                certs_ + "/server.key' " + kReceived + " >/tmp/subscriber.log 2>&1 &"),
                0);
      // The subscriber is a Python program: on a busy machine it can take
      // many seconds to start.
      ASSERT_TRUE(test_util::wait_for(
          [&] { return exec_on(em, std::string("test -e ") + kReceived) == 0; }, 60s))
          << "the HTTPS subscriber did not start on EM " << em;
      std::string out;
      ASSERT_EQ(subscriptions(em,
                              "create --destination https://127.0.0.1:8443/events --event-type 0 "
                              "--event-type 1 --event-type 2 --event-type 3 --event-type 4",
                              &out),
                0)
          << out;
    }
  }
  void TearDown() override {
    test_util::run("rm -rf '" + certs_ + "'");
    PairTest::TearDown();
  }

  int subscriptions(char em, const std::string &args, std::string *out = nullptr) {
    return exec_on(em, EmPair::program("tools/kova-subscriptions/kova-subscriptions") + " " + args,
                   out);
  }
  // Sends a chassis event (a resource-updated event of "/Chassis/1").
  void send_event(char em) {
    std::string out;
    ASSERT_EQ(exec_on(em, EmPair::program("tools/em-event/em-event") +
                              " send --category 50 --code-in-cat 50 --component 7 --instance 1"
                              " --json '{\"Reading\":42}'",
                      &out),
              0)
        << out;
  }
  // EventIds the subscriber of `em` has received so far.
  std::vector<std::string> received_ids(char em) {
    // A line holds one JSON document whose Events array can carry several events, so identifiers
    // are counted, not lines. They keep file order, which the prefix check in the test relies on.
    std::string out;
    exec_on(em,
            std::string("python3 -c \"import json,sys\n"
                        "for line in open('") +
                kReceived +
                "'):\n"
                "    for e in json.loads(line)['Events']: print(e['EventId'])\"",
            &out);
    std::vector<std::string> ids;
    std::istringstream in(out);
    for (std::string id; std::getline(in, id);)
      if (!id.empty()) ids.push_back(id);
    return ids;
  }
  // n is a total, not a number of new events: after one event, waiting for the next means passing
  // 2.
  bool wait_for_ids(char em, size_t n) {
    return test_util::wait_for([&] { return received_ids(em).size() >= n; }, 30s);
  }

  std::string certs_;
};

TEST_F(KovaPair, EventsReachSubscribersAndIdentifiersNeverCollide) {
  send_event('A');
  send_event('B');
  ASSERT_TRUE(wait_for_ids('A', 1));
  ASSERT_TRUE(wait_for_ids('B', 1));

  // kova_events on EM A restarts: the subscription is still there and the
  // identifier prefix moves on.
  std::string pid;
  ASSERT_EQ(exec_on('A', "cat /run/em-platform/kova_events_d.pid", &pid), 0);
  ASSERT_EQ(exec_on('A', "kill " + pid), 0);
  // Signal 0 only probes whether the process exists. The old daemon must be gone before the new
  // one starts, or the two would overlap.
  ASSERT_TRUE(test_util::wait_for([&] { return exec_on('A', "kill -0 " + pid) != 0; }, 10s));
  std::string out;
  ASSERT_EQ(exec_on('A', EmPair::program("em_rest/events/kova_events_main/kova_events"), &out), 0)
      << out;
  // Nothing subscribes again after the restart, so the entry listed here was kept from SetUp.
  ASSERT_EQ(subscriptions('A', "list", &out), 0) << out;
  EXPECT_NE(out.find("https://127.0.0.1:8443/events"), std::string::npos) << out;

  // Taken before the send, so that an event received earlier cannot satisfy the wait: with 1 so
  // far, it needs 2.
  size_t before = received_ids('A').size();
  send_event('A');
  send_event('B');
  ASSERT_TRUE(wait_for_ids('A', before + 1));
  ASSERT_TRUE(wait_for_ids('B', 2));

  std::vector<std::string> a = received_ids('A');
  std::vector<std::string> b = received_ids('B');
  // One set serves both loops: the first finds repeats within A, the second repeats within B or
  // between the EMs.
  std::set<std::string> all;
  for (const auto &id : a) EXPECT_TRUE(all.insert(id).second) << "repeated identifier " << id;
  for (const auto &id : b) EXPECT_TRUE(all.insert(id).second) << "identifier of both EMs " << id;
  // "12-7" gives "12"; an identifier without a dash is its own prefix.
  auto prefix = [](const std::string &id) { return id.substr(0, id.find('-')); };
  // The first identifier dates from before the restart and the last from after it.
  EXPECT_NE(prefix(a.front()), prefix(a.back())) << "the prefix did not change on restart";
  // Stricter than unique identifiers: "5-1" and "5-2" differ but share a prefix, which fails here.
  // A's prefixes from both runs are compared.
  for (const auto &x : a)
    for (const auto &y : b) EXPECT_NE(prefix(x), prefix(y));
}

}  // namespace
}  // namespace pair_test
