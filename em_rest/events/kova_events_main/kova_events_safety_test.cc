// kova_events as a real daemon, against real HTTPS subscribers: what it must
// never do whatever its clients, its storage or its stored item hold. No
// busy retries, nothing in clear, no list that disagrees with storage, no
// event text a strict JSON parser refuses, no damaged record taken as good,
// no thread outliving its subscription.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/rpc_server.h"
#include "em_rest/events/kovaEventSubsystem/subscription_commands.h"
#include "em_rest/events/kovaEventSubsystem/testing/delivery_test_support.h"
#include "em_rest/events/kovaEventSubsystem/testing/kova_test_support.h"
#include "em_rest/events/kova_events_main/testing/kova_daemon_fixture.h"
#include "platform/cmd_client.h"
#include "platform/paths.h"
#include "testing/https_test_server.h"
#include "testing/test_util.h"

namespace {

using delivery_test::certs;
using delivery_test::log_count;
using delivery_test::log_mark;
using delivery_test::wait_log;
using kova_daemon_test::tool;
using test_https::HttpsTestServer;

// The chassis row: an event of type 1 (resource updated).
const char kChassisEvent[] = "--component 7 --category 50 --code-in-cat 50 --instance 1";

// Goes past the tool and its own checks, so that bad values reach the daemon. The transport is
// expected to work; the returned status is then the daemon's answer.
int call_status(uint32_t code, const uint8_t *bytes, uint32_t size) {
  auto reply = cmd_client::call(KOVA_EVENTS_CMD_SERVER_ID, code, bytes, size, 10000);
  EXPECT_EQ(reply.error, cmd_client::CallError::kNone);
  return reply.status;
}
int create_status(const subscription_create_request &req) {
  uint8_t bytes[SUBSCRIPTION_CREATE_REQUEST_SIZE];
  encode_subscription_create_request(req, bytes);
  return call_status(KOVA_RPC_CREATE, bytes, sizeof bytes);
}
int update_status(const subscription_update_request &req) {
  uint8_t bytes[SUBSCRIPTION_UPDATE_REQUEST_SIZE];
  encode_subscription_update_request(req, bytes);
  return call_status(KOVA_RPC_UPDATE, bytes, sizeof bytes);
}

// A usable record from which a test spoils one field. Its single event type, 1, is the type of
// kChassisEvent, and the secret in its headers lets tests search the log for a leak.
subscription_record stored_record(int64_t id, const std::string &destination) {
  subscription_record rec{};
  rec.id = id;
  std::strcpy(rec.created, "2026-01-01T00:00:00Z");
  std::snprintf(rec.destination, sizeof rec.destination, "%s", destination.c_str());
  rec.event_type_count = 1;
  rec.event_types[0] = 1;
  std::strcpy(rec.http_headers, "{\"Authorization\":\"Bearer s3cret\"}");
  rec.retry_attempts = 3;
  rec.retry_interval = 1;
  rec.max_queued_events = 10;
  rec.max_event_age = 60;
  return rec;
}

void store_records(const std::vector<subscription_record> &recs) {
  // The next identifier is one above the count, which fits records numbered from 1: two records
  // give count 2 and next identifier 3. Call this before start(), since the daemon loads the item
  // at start-up.
  kova_test::write_storage_item(
      "kova_event_subscription",
      kova_test::stored_item(int32_t(recs.size()), int64_t(recs.size()) + 1, recs));
}

// Times (milliseconds of the wall clock) of the debug log lines whose
// message contains `needle`.
std::vector<int64_t> line_times(const std::string &needle) {
  std::vector<int64_t> times;
  std::istringstream in(test_util::read_file(em_paths::kDebugLog));
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) == std::string::npos) continue;
    tm t{};
    int ms = 0;
    // Lines that do not begin with a full time stamp are skipped; all seven numbers must be read.
    if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
      continue;
    // tm counts years from 1900 and months from 0, so 2026-01 becomes 126 and 0.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // timegm takes the fields as UTC, so the sandbox's time zone plays no part. Widening before
    // the multiplication keeps the milliseconds from overflowing a narrower time_t.
    times.push_back(int64_t(timegm(&t)) * 1000 + ms);
  }
  return times;
}

// Decodes `bytes` as strict UTF-8 and parses it with Python's json module
// (no NaN or Infinity); prints the event's Message and the names of its
// platform data, or fails. A body of a POST carries the event in "Events".
std::string strict_python_view(const std::string &bytes) {
  test_util::write_file("/tmp/strict.json", bytes);
  // The script decodes the bytes itself, so a byte that is not UTF-8 fails before parsing starts.
  // ascii() prints characters outside ASCII as escapes, which lets the expected text be written in
  // plain ASCII.
  test_util::write_file("/tmp/strict_view.py",
                        "import json\n"
                        "def refuse(name): raise ValueError(name)\n"
                        "doc = json.loads(open('/tmp/strict.json', 'rb').read().decode('utf-8'),\n"
                        "                 parse_constant=refuse)\n"
                        "event = doc['Events'][0] if 'Events' in doc else doc\n"
                        "print(ascii(event['Message']), ascii(sorted(event['Platform']['Data'])),"
                        " end='')\n");
  std::string out;
  // With 2>&1 the output holds Python's error, so a failed comparison shows why the text was
  // refused.
  if (test_util::run("python3 /tmp/strict_view.py 2>&1", &out) != 0) return "refused: " + out;
  return out;
}

// Makes the storage folder read-only for the daemon (same mount namespace)
// until the end of the scope, however the test ends.
class ReadOnlyStorage {
 public:
  ReadOnlyStorage() {
    // Takes two calls because Linux ignores MS_RDONLY while it creates a bind mount; the remount
    // then makes it read-only.
    ok_ = mount(em_paths::kStorageDir, em_paths::kStorageDir, nullptr, MS_BIND, nullptr) == 0 &&
          mount(nullptr, em_paths::kStorageDir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                nullptr) == 0;
  }
  // MNT_DETACH lets the unmount succeed even while the daemon has files open in the folder.
  ~ReadOnlyStorage() { umount2(em_paths::kStorageDir, MNT_DETACH); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

class KovaEventsSafety : public kova_daemon_test::KovaEventsDaemon {
 protected:
  void SetUp() override {
    KovaEventsDaemon::SetUp();
    // Makes the test certificates' authority known before a test starts the daemon, so that
    // deliveries to HttpsTestServer pass verification.
    delivery_test::set_verification(certs().ca_pem, "");
  }
  std::string list() {
    // Secrets are shown so that comparing two lists covers the header values too.
    std::string out;
    EXPECT_EQ(tool("--json --show-secrets list", &out), 0) << out;
    return out;
  }
};

// Create and update refuse an interval of 0 or less, so such values are put into the stored item
// directly, where they must act as one second.
TEST_F(KovaEventsSafety, RetryIntervalBelowOneIsRefusedAndCountsAsOneWhenStored) {
  const std::string refused =
      "https://127.0.0.1:" + std::to_string(test_https::refused_port()) + "/events";
  store_records({[&] {
                   auto rec = stored_record(1, refused + "/zero");
                   rec.retry_interval = 0;
                   return rec;
                 }(),
                 [&] {
                   auto rec = stored_record(2, refused + "/negative");
                   rec.retry_interval = -5;
                   return rec;
                 }()});
  start();
  // The service-root event is queued for both at start-up: a subscriber
  // that refuses connections is tried once a second, no faster.
  ASSERT_TRUE(wait_log(": 1 subscriber offline", 2, 0, std::chrono::seconds(30)));
  // Marks the log after start-up, so that the size check below measures the retries and not the
  // start.
  const size_t mark = log_mark();
  ASSERT_TRUE(wait_log(": 1 subscriber offline", 5, 0, std::chrono::seconds(30)));
  ASSERT_TRUE(wait_log(": 2 subscriber offline", 5, 0, std::chrono::seconds(30)));
  // Up to here each subscription has logged a handful of attempts; retries without a pause would
  // write far more in the same time.
  EXPECT_LT(log_mark() - mark, size_t(32 * 1024)) << "the debug log grows slowly";
  for (const char *needle : {": 1 subscriber offline", ": 2 subscriber offline"}) {
    std::vector<int64_t> t = line_times(needle);
    // Five lines were waited for, so there are at least four gaps per subscription and this start
    // value does not survive the loop.
    int64_t shortest_gap = INT64_MAX;
    for (size_t i = 1; i < t.size(); ++i) shortest_gap = std::min(shortest_gap, t[i] - t[i - 1]);
    // Ten milliseconds below the second leave room for stamps cut to whole milliseconds and for
    // small steps of the wall clock.
    EXPECT_GE(shortest_gap, 990) << needle << " after " << t.size() << " attempts";
  }

  for (int32_t interval : {0, -1}) {
    SCOPED_TRACE(interval);
    // create_request fills the other fields with usable values, so the refusal is due to the
    // interval.
    auto req = kova_test::create_request("https://127.0.0.1:1/new", {1});
    req.retry_interval = interval;
    EXPECT_EQ(create_status(req), KOVA_RPC_INVALID_REQUEST);
    subscription_update_request up{};
    up.id = 1;
    std::strcpy(up.destination, "https://127.0.0.1:1/updated");
    up.retry_interval = interval;
    up.max_queued_events = 10;
    EXPECT_EQ(update_status(up), KOVA_RPC_INVALID_REQUEST);
  }
  std::string out;
  // The refused updates left the stored destination as it was.
  EXPECT_EQ(tool("get 1", &out), 0);
  EXPECT_NE(out.find(refused + "/zero"), std::string::npos) << out;
}

TEST_F(KovaEventsSafety, OnlyHttpsDestinationsAreAcceptedOrServed) {
  // Counts connections as well as bytes, so that even a connection without data would show up.
  test_https::PlainPort plain;
  const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/events";
  HttpsTestServer server(certs());
  // A stored item written by other means: an http:// destination with a
  // credential, beside a good subscription.
  store_records({stored_record(1, plain_url), stored_record(2, server.url("/good"))});
  start();

  struct Case {
    std::string destination;
    int status;
  } cases[] = {
      {plain_url + "/new", KOVA_RPC_INVALID_REQUEST},
      {"HTTP://127.0.0.1:1/upper", KOVA_RPC_INVALID_REQUEST},
      {"ftp://127.0.0.1:1/ftp", KOVA_RPC_INVALID_REQUEST},
      {"127.0.0.1:1/no-scheme", KOVA_RPC_INVALID_REQUEST},
      {" https://127.0.0.1:1/blank", KOVA_RPC_INVALID_REQUEST},
      {"", KOVA_RPC_INVALID_REQUEST},
      {"HTTPS://127.0.0.1:1/any-case", KOVA_RPC_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.destination);
    EXPECT_EQ(create_status(kova_test::create_request(c.destination, {1})), c.status);
  }
  subscription_update_request up{};
  up.id = 2;
  std::snprintf(up.destination, sizeof up.destination, "%s", (plain_url + "/moved").c_str());
  // The remaining fields are given usable values, so that the destination is the one reason to
  // refuse.
  up.retry_attempts = 3;
  up.retry_interval = 1;
  up.max_queued_events = 10;
  up.max_event_age = 60;
  EXPECT_EQ(update_status(up), KOVA_RPC_INVALID_REQUEST);
  std::string out;
  ASSERT_EQ(tool("get 2", &out), 0);
  EXPECT_NE(out.find(server.url("/good")), std::string::npos) << out;

  // Events reach the good subscriber; the http one gets nothing, and says
  // so once.
  send_event(kChassisEvent);
  send_event(kChassisEvent);
  // Once the good subscriber has its three requests, the http one has been offered the same three
  // events.
  ASSERT_TRUE(server.wait_requests(3, std::chrono::seconds(30)));  // the root event and two
  size_t bytes = 0;
  EXPECT_EQ(plain.connections(&bytes), 0);
  EXPECT_EQ(bytes, 0u);
  // Exactly one line for three queued events: the notice is given once for the subscription and
  // not for each event.
  EXPECT_EQ(log_count("Subscription 1 is not served: its destination is not an https:// URL"), 1u);
  EXPECT_EQ(log_count("s3cret"), 0u);
  // Fixing the destination serves the events kept meanwhile.
  HttpsTestServer fixed(certs());
  // Reuses the request from above with its retry, queue and age values; the headers are replaced
  // too, so the stored credential goes no further.
  up.id = 1;
  std::snprintf(up.destination, sizeof up.destination, "%s", fixed.url("/fixed").c_str());
  std::snprintf(up.http_headers, sizeof up.http_headers, "{}");
  ASSERT_EQ(update_status(up), KOVA_RPC_OK);
  // The root event and the two chassis events waited in the queue, well within its limit of 10,
  // and are delivered after the update.
  EXPECT_TRUE(fixed.wait_requests(3, std::chrono::seconds(30)));
  EXPECT_EQ(plain.connections(), 0);
}

// Delete, create and update each have to write the stored item. When that write fails, the list,
// the queues and the threads must stay as they were, both at once and after a restart.
TEST_F(KovaEventsSafety, FailedStoresLeaveListQueueAndThreadAsStored) {
  HttpsTestServer server(certs());
  start();
  ASSERT_EQ(tool("create --destination " + server.url("/one") + " --event-type 1"), 0);
  ASSERT_EQ(tool("create --destination " + server.url("/two") + " --event-type 1"), 0);
  // Taken while storage still works; the same text must come back during the failure and after the
  // restart.
  const std::string before = list();
  {
    ReadOnlyStorage read_only;
    ASSERT_TRUE(read_only.ok());
    std::string out;
    for (const std::string &command :
         {std::string("delete 1"), "create --destination " + server.url("/three"),
          std::string("update 2 --retry-interval 9 --destination ") + server.url("/moved")}) {
      SCOPED_TRACE(command);
      EXPECT_EQ(tool(command, &out), 1);
      EXPECT_NE(out.find("kova_events could not store the subscriptions (status -1)"),
                std::string::npos)
          << out;
    }
    EXPECT_EQ(list(), before);
    // Subscription 1 kept its thread: both still receive events.
    send_event(kChassisEvent);
    // Both subscriptions were made after the start-up event, so one chassis event gives two
    // requests; "/three" or "/moved" among the paths would show a failed change taking effect.
    ASSERT_TRUE(server.wait_requests(2, std::chrono::seconds(30)));
    std::vector<std::string> paths;
    for (const auto &r : server.requests()) paths.push_back(r.path);
    // The two delivery threads may finish in either order, so the paths are sorted before they are
    // compared.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/one", "/two"}));
  }
  stop();
  start();
  // The restarted daemon reads the item from storage, so equality shows that memory and storage
  // agreed.
  EXPECT_EQ(list(), before);
  std::string out;
  EXPECT_EQ(tool("create --destination " + server.url("/three"), &out), 0);
  EXPECT_EQ(out, "created subscription 3\n") << "the failed create used no identifier";
}

TEST_F(KovaEventsSafety, EventTextsAreValidUtf8JsonEverywhere) {
  kova_test::Listener ui("ui");
  HttpsTestServer server(certs());
  start();
  ASSERT_EQ(tool("create --destination " + server.url() + " --event-type 1"), 0);
  // em_event_json with bytes that are not UTF-8, in a value and in a name.
  send_event(std::string(kChassisEvent) +
             " --json '{\"Message\":\"a\xff\xfe"
             "b\",\"\xff"
             "key\":1}'");
  // Each bad byte becomes one U+FFFD, so \xff\xfe gives two, and names are repaired like values.
  // The literal above is split before the b because a hex escape would otherwise take it in as a
  // further digit.
  const std::string expected = "'a\\ufffd\\ufffdb' ['Message', '\\ufffdkey']";

  ASSERT_TRUE(test_util::wait_for([&] { return ui.messages().size() == 2; }));  // root, ours
  EXPECT_EQ(strict_python_view(ui.messages()[1]), expected);
  // The first request is already ours, unlike the listener's first message: this subscription was
  // created after the root event had been queued.
  ASSERT_TRUE(server.wait_requests(1, std::chrono::seconds(30)));
  EXPECT_EQ(strict_python_view(server.requests()[0].body), expected);
  // The audit log holds the same text.
  const std::string repaired =
      "a\xEF\xBF\xBD\xEF\xBF\xBD"
      "b";
  ASSERT_TRUE(test_util::wait_for([&] {
    return kova_test::read_storage_item("audit.log").find(repaired) != std::string::npos;
  }));
  // Checks the whole log and not just our entry, so one bad byte elsewhere in it would fail the
  // test as well.
  test_util::write_file("/tmp/audit.log", kova_test::read_storage_item("audit.log"));
  EXPECT_EQ(test_util::run("python3 -c \"open('/tmp/audit.log', 'rb').read().decode('utf-8')\""), 0)
      << "the audit log is UTF-8";
}

TEST_F(KovaEventsSafety, StoredEventTypeCountOutsideZeroToSevenIsDamage) {
  struct Case {
    int32_t event_type_count;
    bool damaged;
  } cases[] = {{8, true}, {-1, true}, {1000, true}, {7, false}, {0, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.event_type_count);
    // Repeats the fixture's set-up for each case; the log counts below expect one line per damaged
    // case and not a running total.
    SetUp();
    subscription_record second = stored_record(2, "https://127.0.0.1:1/second");
    // The damage is in the second record, behind a good one, to show that the whole item is given
    // up and not just the bad record.
    second.event_type_count = c.event_type_count;
    store_records({stored_record(1, "https://127.0.0.1:1/first"), second});
    start();
    std::string out;
    ASSERT_EQ(tool("--json list", &out), 0);
    test_util::write_file("/tmp/list.json", out);
    std::string counts;
    test_util::run(
        "python3 -c 'import json; print([len(r[\"EventTypes\"]) for r in "
        "json.load(open(\"/tmp/list.json\"))], end=\"\")'",
        &counts);
    // A count of 7 gives "[1, 7]" and 0 gives "[1, 0]", so both ends of the range load; a damaged
    // item gives an empty list while the daemon keeps answering.
    EXPECT_EQ(counts, c.damaged ? "[]" : "[1, " + std::to_string(c.event_type_count) + "]");
    EXPECT_EQ(log_count("fread fails."), c.damaged ? 1u : 0u);
    stop();
  }
}

TEST_F(KovaEventsSafety, DeleteEndsAThreadInALongPauseAtOnce) {
  const std::string refused =
      "https://127.0.0.1:" + std::to_string(test_https::refused_port()) + "/events";
  start();
  ASSERT_EQ(tool("create --destination " + refused + " --event-type 1 --retry-interval 3600"), 0);
  send_event(kChassisEvent);
  // Wait for the first failed attempt, after which the thread pauses for the 3600 seconds set
  // above; a delete before that would not test the wake-up.
  ASSERT_TRUE(wait_log(": 1 subscriber offline", 1, 0, std::chrono::seconds(30)));
  ASSERT_EQ(tool("delete 1"), 0);
  // Not an hour later: at once, with room for a loaded machine.
  EXPECT_TRUE(wait_log("KOVA event delivery thread for subscription_id 1 exited", 1, 0,
                       std::chrono::seconds(5)));
}

}  // namespace
