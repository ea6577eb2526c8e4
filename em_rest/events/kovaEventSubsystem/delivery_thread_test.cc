// Delivery threads against real HTTPS servers on loopback. Subscriptions
// are made, changed and deleted through the real command handlers, events
// go through the real queues; what the subscribers receive and what the
// threads log is checked. One delivery second lasts 100 ms here (a test
// operations table; five times that under the emulator), so retry_interval 1 is a 100 ms pause and
// the 30-second transfer limit lasts 3 s.
#include "em_rest/events/kovaEventSubsystem/delivery_thread.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/event_queue.h"
#include "em_rest/events/kovaEventSubsystem/event_text.h"
#include "em_rest/events/kovaEventSubsystem/overrun_status.h"
#include "em_rest/events/kovaEventSubsystem/subscription_commands.h"
#include "em_rest/events/kovaEventSubsystem/testing/delivery_test_support.h"
#include "platform/kovaobjs/kovaobjs.h"
#include "platform/sys_ops.h"

namespace {

using delivery_test::certs;
using delivery_test::log_count;
using delivery_test::log_mark;
using delivery_test::log_messages;
using delivery_test::set_verification;
using delivery_test::wait_log;
using std::chrono::milliseconds;
using test_https::HttpsTestServer;
using test_https::Reply;

// One delivery second in this test (longer under the emulator).
const milliseconds kSecond{100 * test_util::time_factor()};
// Every subscription here asks for this one type and every event carries it, so an event goes to
// all subscriptions that exist when it is sent. Tests with several subscriptions depend on that.
constexpr int kType = KOVA_EVENT_RESOURCE_UPDATED;

// SetUp runs once before the first test, so the short delivery second is in force before a
// delivery thread exists to read it.
class DeliveryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Both objects are static because they must outlive SetUp: the threads read the clock scale
    // for as long as tests run. The table is built first because the scope object is constructed
    // from it.
    static const em_platform::sys_ops fast = [] {
      em_platform::sys_ops ops = em_platform::kSystemOps;
      ops.second_ms = kSecond.count();
      return ops;
    }();
    static const em_platform::scoped_sys_ops in_force(fast);
    // libcurl's global set-up has to be finished before several threads use the library, so it is
    // done here and not left to the first session.
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
  }
};
// The initialiser registers the environment before main runs the tests. googletest takes ownership
// of the object, so nothing here deletes it.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new DeliveryEnvironment);

// The defaults keep other limits out of a test's way. An age of 60 minutes is 3600 delivery
// seconds, 360 s at 100 ms each, so an event ages out only where a test lowers the value.
struct Options {
  std::string headers = "";
  int retry_attempts = 3;
  int retry_interval = 1;
  int max_queued_events = 100;
  int max_event_age = 60;
};

// The EventId of the one event in a request body, or "" when the body is
// not an Events object with exactly one event.
std::string posted_event_id(const test_https::Request &r) {
  std::string id;
  json_object *body = json_tokener_parse(r.body.c_str());
  json_object *events = nullptr, *event_id = nullptr;
  // The looked-up objects are borrowed from body and must not be released on their own. Each
  // condition guards the next: the array is indexed only once its length is known to be 1.
  if (body && json_object_object_get_ex(body, "Events", &events) &&
      json_object_is_type(events, json_type_array) && json_object_array_length(events) == 1 &&
      json_object_object_get_ex(json_object_array_get_idx(events, 0), "EventId", &event_id))
    id = json_object_get_string(event_id);
  // The id was copied into a std::string above, so the tree can go now. json-c accepts a null
  // pointer here, which covers a body that did not parse.
  json_object_put(body);
  return id;
}

// A body that does not parse still adds an entry, so position i here belongs to position i of
// server.requests().
std::vector<std::string> posted_ids(const HttpsTestServer &server) {
  std::vector<std::string> ids;
  for (const auto &r : server.requests()) ids.push_back(posted_event_id(r));
  return ids;
}

// The tests name their own events "e-1", "e-2" and so on, which never contain "o-", so the two
// kinds cannot be confused.
bool is_overrun_id(const std::string &id) {
  return id.find("o-") != std::string::npos;
}

// Queues one event of type kType for every subscription that wants it.
void send_event(const std::string &event_id) {
  json_object *event = json_object_new_object();
  // Adding a value hands its reference to the event object, so the one release at the end frees
  // both fields as well.
  json_object_object_add(event, "EventId", json_object_new_string(event_id.c_str()));
  json_object_object_add(event, "EventType", json_object_new_int(kType));
  // The event is rendered to text before it is queued, and the delivery threads work from that
  // text alone. The json object can therefore be released right after the call.
  queue_kova_event(kType, kova_render_event(event));
  json_object_free(event);
}

// All log checks start from mark_, so lines of earlier tests are not counted, and ids_ lets
// TearDown end whatever a test leaves running.
class DeliveryThread : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is the normal case, a CA file that verifies the test servers. Tests of failed
    // verification replace it before they subscribe.
    set_verification(certs().ca_pem, "");
    mark_ = log_mark();
  }

  // Deletes what the test left and waits for the threads to end, so the
  // next test starts with no subscription and no overrun.
  void TearDown() override {
    for (int64_t id : ids_) {
      // Ids that a test has already deleted are still in the list, so a refused delete is not an
      // error. Only an accepted one has a thread to wait for.
      if (on_delete_kova_event_subscription(id) == KOVA_RPC_OK) {
        EXPECT_TRUE(wait_log(exited(id), 1, mark_)) << id;
      }
    }
    pthread_mutex_lock(&overrun_count_mutex);
    // A thread that ends in overrun lowers the count before it logs its exit line, so after the
    // waits above the count is settled.
    EXPECT_EQ(overrun_subscription_count, 0);
    pthread_mutex_unlock(&overrun_count_mutex);
  }

  // Returns only when the thread has logged its start, which it does after taking its first
  // snapshot. A later update therefore has to reach it through the updated flag.
  int64_t subscribe(const std::string &url, const Options &o = Options()) {
    subscription_create_request req{};
    std::snprintf(req.destination, sizeof req.destination, "%s", url.c_str());
    req.event_type_count = 1;
    req.event_types[0] = kType;
    std::snprintf(req.http_headers, sizeof req.http_headers, "%s", o.headers.c_str());
    req.retry_attempts = o.retry_attempts;
    req.retry_interval = o.retry_interval;
    req.max_queued_events = o.max_queued_events;
    req.max_event_age = o.max_event_age;
    int64_t id = 0;
    EXPECT_EQ(on_create_kova_event_subscription(&req, &id), KOVA_RPC_OK);
    // Recorded before the wait, so that TearDown deletes the subscription even if the start line
    // never appears.
    ids_.push_back(id);
    EXPECT_TRUE(wait_log(started(id), 1, mark_));
    return id;
  }

  // Replaces the destination, headers and limits together, so callers change the Options they
  // subscribed with and pass them all again. The event types stay out of the request.
  void update(int64_t id, const std::string &url, const Options &o) {
    subscription_update_request req{};
    req.id = id;
    std::snprintf(req.destination, sizeof req.destination, "%s", url.c_str());
    std::snprintf(req.http_headers, sizeof req.http_headers, "%s", o.headers.c_str());
    req.retry_attempts = o.retry_attempts;
    req.retry_interval = o.retry_interval;
    req.max_queued_events = o.max_queued_events;
    req.max_event_age = o.max_event_age;
    // ASSERT_EQ works only in a function that returns void; subscribe returns an id and so has to
    // use EXPECT_EQ. A failure here leaves this helper but does not stop the calling test.
    ASSERT_EQ(on_update_kova_event_subscription(&req), KOVA_RPC_OK);
  }

  static std::string started(int64_t id) {
    return "Starting KOVA event delivery thread for subscription_id " + std::to_string(id);
  }
  static std::string exited(int64_t id) {
    return "KOVA event delivery thread for subscription_id " + std::to_string(id) + " exited";
  }
  // The event's key comes next in the message and the test does not know it, so the text searched
  // for stops just before it.
  static std::string given_up(int64_t id) { return std::to_string(id) + " event with key "; }
  // The double space is part of the logged message; the two have to change together.
  static constexpr const char *kMaxRetries = " is removed due to  maximum retries exceeded";

  size_t count(const std::string &needle) const { return log_count(needle, mark_); }
  std::vector<std::string> messages(const std::string &needle) const {
    return log_messages(needle, mark_);
  }
  bool wait(const std::string &needle, size_t n = 1) const { return wait_log(needle, n, mark_); }

  size_t mark_ = 0;
  std::vector<int64_t> ids_;
};

TEST_F(DeliveryThread, PostsEachEventAloneWithTheSubscriptionHeaders) {
  HttpsTestServer server(certs());
  Options o;
  // One header of each JSON type. The string, integer and boolean are sent as text, while the
  // expected list below has no X-D: a fractional number is left out.
  o.headers = R"({"X-A":"b","X-N":5,"X-B":true,"X-D":1.5})";
  subscribe(server.url("/hook"), o);
  for (const char *id : {"e-1", "e-2", "e-3"}) send_event(id);
  ASSERT_TRUE(server.wait_requests(3));
  EXPECT_EQ(posted_ids(server), (std::vector<std::string>{"e-1", "e-2", "e-3"}));
  for (const auto &r : server.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/hook");
    std::vector<std::pair<std::string, std::string>> own;
    // Host, Accept, Content-Length and Expect are set aside because libcurl adds them by itself.
    // What remains must match exactly, in order, with Content-Type first.
    for (const auto &h : r.headers)
      if (h.first != "Host" && h.first != "Accept" && h.first != "Content-Length" &&
          h.first != "Expect")
        own.push_back(h);
    EXPECT_EQ(
        own,
        (std::vector<std::pair<std::string, std::string>>{
            {"Content-Type", "application/json"}, {"X-A", "b"}, {"X-N", "5"}, {"X-B", "true"}}));
  }
  // The thread keeps one curl session for all its POSTs, which is what lets the connection be
  // reused.
  EXPECT_EQ(server.accepted(), 1) << "one kept-alive connection";
}

TEST_F(DeliveryThread, RetriesWithPausesThenOverrunUntilTheOverrunEventIsAccepted) {
  HttpsTestServer server(certs());
  // Three failures use up the default three attempts for e-1. The fourth reply holds the overrun
  // event's POST open, so that events can be queued while it is in flight.
  server.script({Reply::k500, Reply::k500, Reply::k500, Reply::kHold});
  Options o;
  // Long enough to tell a pause from an immediate POST in the time checks below.
  o.retry_interval = 5;  // 500 ms
  int64_t id = subscribe(server.url(), o);
  send_event("e-1");
  ASSERT_TRUE(server.wait_requests(4));
  auto requests = server.requests();
  std::vector<std::string> ids = posted_ids(server);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
            (std::vector<std::string>{"e-1", "e-1", "e-1"}));
  EXPECT_GE(requests[1].at - requests[0].at, 5 * kSecond);
  EXPECT_GE(requests[2].at - requests[1].at, 5 * kSecond);
  EXPECT_TRUE(is_overrun_id(ids[3])) << ids[3];
  // Giving the event up resets attempts to 0, so the next pass skips the pause.
  EXPECT_LT(requests[3].at - requests[2].at, 5 * kSecond) << "the overrun event goes out at once";
  // The held fourth POST has no outcome yet, so only the three attempts for e-1 have been logged.
  EXPECT_EQ(count(std::to_string(id) + " delivery failure, rc2=1"), 3u);
  auto removed = messages(kMaxRetries);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].rfind(given_up(id), 0), 0u) << removed[0];
  EXPECT_EQ(messages("subscription overrun health status"),
            std::vector<std::string>{"subscription overrun health status 3"});

  // Events queued during overrun are not posted; the accepted overrun event
  // discards them.
  send_event("e-2");
  send_event("e-3");
  server.release_held();  // the held overrun POST fails; it is posted again
  ASSERT_TRUE(wait(std::to_string(id) + " overrun cleared"));
  ids = posted_ids(server);
  // Three POSTs of e-1 and two of the overrun event; e-2 and e-3 add none.
  ASSERT_EQ(ids.size(), 5u);
  // The thread keeps the generated overrun event until it is accepted and does not make a new one
  // for each attempt, so the EventId stays the same.
  EXPECT_EQ(ids[4], ids[3]) << "the same overrun event on every attempt";
  EXPECT_EQ(count("discard event for subscription " + std::to_string(id) + " from queue ("), 2u);
  EXPECT_EQ(messages("subscription overrun health status"),
            (std::vector<std::string>{"subscription overrun health status 3",
                                      "subscription overrun health status 1"}));
  // Normal delivery resumes.
  send_event("e-4");
  ASSERT_TRUE(server.wait_requests(6));
  EXPECT_EQ(posted_ids(server).back(), "e-4");
}

TEST_F(DeliveryThread, FewRetryAttemptsGiveTheEventUpAfterItsAttempts) {
  // The failure is counted before it is compared with the limit. With 0 or 1 the first failure
  // makes attempts 1, which is not below the limit, so one POST is made. With 2, attempts 1 allows
  // a retry and attempts 2 ends it.
  struct Case {
    int retry_attempts;
    Reply failure;
    size_t posts;  // of the event itself
  } cases[] = {
      {0, Reply::k500, 1}, {1, Reply::k500, 1}, {2, Reply::k204, 2},  // 204 is not delivered either
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.retry_attempts);
    HttpsTestServer server(certs());
    // The script covers just the event's own attempts; the reply after it accepts the overrun
    // event, which ends the case.
    server.script(std::vector<Reply>(c.posts, c.failure));
    Options o;
    o.retry_attempts = c.retry_attempts;
    int64_t id = subscribe(server.url("/r" + std::to_string(c.retry_attempts)), o);
    send_event("e-1");
    ASSERT_TRUE(wait(std::to_string(id) + " overrun cleared"));
    std::vector<std::string> ids = posted_ids(server);
    ASSERT_EQ(ids.size(), c.posts + 1);
    for (size_t i = 0; i < c.posts; i++) EXPECT_EQ(ids[i], "e-1");
    EXPECT_TRUE(is_overrun_id(ids.back()));
    EXPECT_EQ(count(given_up(id)), 1u);
    // Deleted inside the loop because send_event reaches every live subscription: the next case's
    // event would otherwise go to this one too.
    ASSERT_EQ(on_delete_kova_event_subscription(id), KOVA_RPC_OK);
    ASSERT_TRUE(wait(exited(id)));
  }
}

TEST_F(DeliveryThread, RefusedConnectionIsOfflineAndNeverUsesUpAttempts) {
  const int port = test_https::refused_port();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/events";
  Options o;
  // With a limit of 1, a single counted failure would give the event up. An unreachable subscriber
  // sets attempts to 1 and returns before the limit is checked, so the event stays queued.
  o.retry_attempts = 1;
  int64_t id = subscribe(url, o);
  auto start = std::chrono::steady_clock::now();
  send_event("e-1");
  ASSERT_TRUE(wait(std::to_string(id) + " subscriber offline", 4));
  // Four offline reports have three pauses between them, hence three delivery seconds. The clock
  // starts before the event is sent, so the measured time cannot come out too short.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * kSecond) << "one retry_interval apart";
  EXPECT_EQ(count(given_up(id)), 0u);
  EXPECT_EQ(count(std::to_string(id) + " delivery failure"), 0u);
  // The subscriber comes up: the same event is delivered.
  HttpsTestServer server(certs(), Reply::k200, port);
  ASSERT_TRUE(server.wait_requests(1));
  EXPECT_EQ(posted_ids(server), std::vector<std::string>{"e-1"});
}

TEST_F(DeliveryThread, MaxEventAgeZeroGivesEveryEventUpAtOnce) {
  HttpsTestServer server(certs());
  Options o;
  // The age check is "seconds queued >= max_event_age * 60". With 0 it reads 0 >= 0 and is true on
  // the first look, before a body is made.
  o.max_event_age = 0;
  int64_t id = subscribe(server.url(), o);
  send_event("e-1");
  ASSERT_TRUE(wait(std::to_string(id) + " overrun cleared"));
  EXPECT_EQ(count("Delete old KOVA event for subscription " + std::to_string(id) + " from queue ("),
            1u);
  EXPECT_EQ(count("Subscription overrun: subscription_id(" + std::to_string(id) + ")"), 1u);
  std::vector<std::string> ids = posted_ids(server);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(is_overrun_id(ids[0])) << "the event itself is never posted";
}

TEST_F(DeliveryThread, UpdateDuringAPauseAppliesToTheNextPost) {
  HttpsTestServer old_server(certs(), Reply::k500);
  HttpsTestServer new_server(certs());
  Options o;
  // Ten attempts keep the event from being given up, and the pause of five delivery seconds leaves
  // time for the update to arrive before the second POST.
  o.retry_attempts = 10;
  o.retry_interval = 5;
  o.headers = R"({"X-Old":"1"})";
  int64_t id = subscribe(old_server.url(), o);
  send_event("e-1");
  ASSERT_TRUE(old_server.wait_requests(1));
  o.headers = R"({"X-New":"2"})";
  // An update does not cut the pause short. The thread takes it over when the pause ends, just
  // before it posts again.
  update(id, new_server.url("/new"), o);
  ASSERT_TRUE(new_server.wait_requests(1));
  EXPECT_EQ(old_server.request_count(), 1u);
  auto r = new_server.requests()[0];
  EXPECT_EQ(r.path, "/new");
  EXPECT_EQ(posted_event_id(r), "e-1");
  bool new_header = false, old_header = false;
  for (const auto &h : r.headers) {
    new_header |= h.first == "X-New" && h.second == "2";
    old_header |= h.first == "X-Old";
  }
  EXPECT_TRUE(new_header);
  EXPECT_FALSE(old_header);
  // Taking the update over clears the flag, so later passes do not report it again.
  EXPECT_EQ(count("Subscription " + std::to_string(id) + " is updated"), 1u);
}

TEST_F(DeliveryThread, DeleteWhileAPostIsInFlight) {
  HttpsTestServer server(certs(), Reply::kHold);
  int64_t id = subscribe(server.url());
  send_event("e-1");
  ASSERT_TRUE(server.wait_requests(1));
  // libcurl sends a request that dies on a reused connection once more:
  // that one gets an answer.
  server.set_default(Reply::k500);
  // The delete has to come before the held POST is released, so that it finds the thread inside
  // the transfer. The thread looks at the deleted flag only in its next pass, and the pause before
  // that ends at once.
  ASSERT_EQ(on_delete_kova_event_subscription(id), KOVA_RPC_OK);
  server.release_held();
  ASSERT_TRUE(wait(exited(id)));
  auto lines = messages(std::to_string(id) + " ");
  auto failure = std::find_if(lines.begin(), lines.end(), [&](const std::string &m) {
    return m.find(std::to_string(id) + " delivery failure") == 0;
  });
  auto end = std::find_if(lines.begin(), lines.end(), [&](const std::string &m) {
    return m.find(exited(id)) != std::string::npos;
  });
  // If the failure line were missing, its position would be lines.size(), which is not below the
  // exit line's, so the check fails in that case too.
  EXPECT_LT(failure - lines.begin(), end - lines.begin()) << "the POST's outcome is handled first";
  EXPECT_EQ(count("Delete subscription " + std::to_string(id)), 1u);
}

TEST_F(DeliveryThread, DeleteInOverrunLeavesOverrun) {
  // The server refuses the overrun event as well, so the subscription is still in overrun when the
  // delete arrives.
  HttpsTestServer server(certs(), Reply::k500);
  Options o;
  o.retry_attempts = 1;
  int64_t id = subscribe(server.url(), o);
  send_event("e-1");
  ASSERT_TRUE(wait("Subscriptions in overrun : 1"));
  ASSERT_EQ(on_delete_kova_event_subscription(id), KOVA_RPC_OK);
  ASSERT_TRUE(wait(exited(id)));
  EXPECT_EQ(count("Removing overrun subscription (" + std::to_string(id) + ")"), 1u);
  // An exact list, so it also shows that the delete lowers the count once and only once.
  EXPECT_EQ(
      messages("Subscriptions in overrun : "),
      (std::vector<std::string>{"Subscriptions in overrun : 1", "Subscriptions in overrun : 0"}));
  EXPECT_EQ(messages("subscription overrun health status").back(),
            "subscription overrun health status 1");
}

TEST_F(DeliveryThread, TwoSubscriptionsEnteringAndLeavingOverrun) {
  HttpsTestServer first(certs(), Reply::k500);
  HttpsTestServer second(certs(), Reply::k500);
  Options o;
  o.retry_attempts = 1;
  int64_t id1 = subscribe(first.url(), o);
  send_event("e-1");
  ASSERT_TRUE(wait("Subscriptions in overrun : ", 1));
  // The second subscription is made only now, so the order is certain.
  int64_t id2 = subscribe(second.url(), o);
  // The first subscription gets e-2 as well but is in overrun and does not post it, so only the
  // second one changes the count.
  send_event("e-2");
  ASSERT_TRUE(wait("Subscriptions in overrun : ", 2));
  // The servers recover one after the other, which fixes the order in which the count falls.
  first.set_default(Reply::k200);
  ASSERT_TRUE(wait(std::to_string(id1) + " overrun cleared"));
  second.set_default(Reply::k200);
  ASSERT_TRUE(wait(std::to_string(id2) + " overrun cleared"));
  // The count and the health status are logged after the clearing.
  ASSERT_TRUE(wait("Subscriptions in overrun : ", 4));
  ASSERT_TRUE(wait("subscription overrun health status", 4));
  EXPECT_EQ(
      messages("Subscriptions in overrun : "),
      (std::vector<std::string>{"Subscriptions in overrun : 1", "Subscriptions in overrun : 2",
                                "Subscriptions in overrun : 1", "Subscriptions in overrun : 0"}));
  // The status stays 3 while at least one subscription is in overrun; it returns to 1 only when
  // the count goes from 1 to 0.
  EXPECT_EQ(messages("subscription overrun health status"),
            (std::vector<std::string>{
                "subscription overrun health status 3", "subscription overrun health status 3",
                "subscription overrun health status 3", "subscription overrun health status 1"}));
}

TEST_F(DeliveryThread, CaFailureSwitchesToThePinnedKey) {
  struct Case {
    const char *name;
    std::string ca_pem;  // empty: no certificate item
    const char *curl_rc;
  } cases[] = {
      {"wrong CA", certs().wrong_ca_pem, "curl_rc=60"},
      {"no CA item", "", "curl_rc=77"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own mark, because the fixture's mark would also count the failures logged
    // by the case before.
    const size_t mark = log_mark();
    set_verification(c.ca_pem, certs().pin);
    HttpsTestServer server(certs());
    int64_t id = subscribe(server.url());
    send_event("e-1");
    // A thread starts with the CA file. That attempt fails in the TLS handshake, before any
    // request is sent, and switches the mode, so the server sees only the second attempt.
    ASSERT_TRUE(server.wait_requests(1));
    EXPECT_EQ(posted_ids(server), std::vector<std::string>{"e-1"});
    EXPECT_EQ(log_count(std::to_string(id) + " delivery failure, rc2=1", mark), 1u);
    EXPECT_EQ(log_count(c.curl_rc, mark), 1u);
    ASSERT_EQ(on_delete_kova_event_subscription(id), KOVA_RPC_OK);
    ASSERT_TRUE(wait(exited(id)));
  }
}

TEST_F(DeliveryThread, UnverifiedSubscriberNeverReceivesAnything) {
  set_verification(certs().wrong_ca_pem, certs().wrong_pin);
  HttpsTestServer server(certs());
  int64_t id = subscribe(server.url());
  send_event("e-1");
  // Three attempts (CA file, pinned key, CA file), then the overrun event,
  // twice more.
  ASSERT_TRUE(wait(std::to_string(id) + " delivery failure, rc2=1", 5));
  // Failed verification counts as an ordinary failed attempt, so the third one gives the event up.
  EXPECT_EQ(count(given_up(id)), 1u);
  std::vector<std::string> codes;
  for (const std::string &m : messages("curl_easy_perform() fails. curl_rc="))
    codes.push_back(
        m.substr(std::strlen("curl_easy_perform() fails. "), std::strlen("curl_rc=60")));
  // The thread goes on trying and may have logged more by now, so only the first five are
  // compared.
  codes.resize(5);
  // The mode switches on every failure and is not reset when the event is given up. The event
  // takes 60, 90, 60 and the overrun event carries on with 90, 60.
  EXPECT_EQ(codes, (std::vector<std::string>{"curl_rc=60", "curl_rc=90", "curl_rc=60", "curl_rc=90",
                                             "curl_rc=60"}));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DeliveryThread, SilentSubscriberIsGivenUpWhileAnotherIsServed) {
  HttpsTestServer silent(certs(), Reply::kHold);
  HttpsTestServer healthy(certs());
  Options o;
  // One timed-out POST is then enough to give the event up.
  o.retry_attempts = 1;
  int64_t silent_id = subscribe(silent.url(), o);
  subscribe(healthy.url(), o);
  send_event("e-1");
  ASSERT_TRUE(silent.wait_requests(1));
  // These also join the silent subscriber's queue, behind e-1. The healthy one receives them
  // meanwhile because each subscription has its own thread and session.
  for (const char *id : {"e-2", "e-3"}) send_event(id);
  ASSERT_TRUE(healthy.wait_requests(3));
  EXPECT_EQ(count(given_up(silent_id)), 0u) << "still waiting for its answer";
  // The time limit (30 delivery seconds) ends the silent POST.
  ASSERT_TRUE(wait(given_up(silent_id)));
  // Code 28 is libcurl's timeout. It counts as a failed attempt and not as an unreachable
  // subscriber, which would have kept the event queued.
  EXPECT_EQ(count("curl_rc=28"), 1u);
  EXPECT_EQ(posted_ids(healthy), (std::vector<std::string>{"e-1", "e-2", "e-3"}));
}

}  // namespace
