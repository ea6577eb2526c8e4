// The HTTP session against real HTTPS servers on loopback: outcome
// classification, the request's headers, peer verification by CA file and
// by pinned key, the time limit, and the Events object.
#include "em_rest/events/kovaEventSubsystem/curl_session.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/testing/delivery_test_support.h"
#include "platform/kovaobjs/kovaobjs.h"
#include "platform/sys_ops.h"

namespace {

using delivery_test::certs;
using delivery_test::log_count;
using delivery_test::set_item;
using delivery_test::set_verification;
using test_https::HttpsTestServer;
using test_https::Reply;

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // One delivery second is 50 ms here (times the emulator's slowness):
    // the 30-second transfer limit lasts 1.5 s.
    static const em_platform::sys_ops fast = [] {
      em_platform::sys_ops ops = em_platform::kSystemOps;
      ops.second_ms = 50 * test_util::time_factor();
      return ops;
    }();
    static const em_platform::scoped_sys_ops in_force(fast);
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
  }
  void TearDown() override { curl_global_cleanup(); }
};
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

struct Outcome {
  int result;
  int curl_rc;
};

Outcome post_once(curl_session *s, const std::string &url, const char *headers, bool pinned,
                  const std::string &body = "{\"Events\":[]}") {
  prepare_post_kova_event(s, url.c_str(), headers, pinned);
  curl_easy_setopt(s->handle, CURLOPT_COPYPOSTFIELDS, body.c_str());
  int result = post_kova_event(s, url.c_str());
  return {result, s->last_result};
}

struct Session {
  curl_session *s = create_curl_session();
  ~Session() { cleanup_curl_session(&s); }
};

// Headers other than the ones libcurl adds on its own.
std::vector<std::string> own_headers(const test_https::Request &r) {
  std::vector<std::string> out;
  for (const auto &[name, value] : r.headers) {
    if (name == "Host" || name == "Accept" || name == "Content-Length" || name == "Expect")
      continue;
    out.push_back(name + ": " + value);
  }
  return out;
}

TEST(CurlSession, OnlyStatus200IsDelivered) {
  set_verification(certs().ca_pem, "");
  struct Case {
    std::vector<Reply> script;
    int result;
    int curl_rc;
  } cases[] = {
      {{Reply::k200}, KOVA_POST_DELIVERED, CURLE_OK},
      {{Reply::k204}, KOVA_POST_FAILED, CURLE_OK},
      {{Reply::k500}, KOVA_POST_FAILED, CURLE_OK},
      // libcurl sends the request once more on a fresh connection when a
      // reused one closes without an answer.
      {{Reply::kClose, Reply::kClose}, KOVA_POST_FAILED, CURLE_GOT_NOTHING},
  };
  HttpsTestServer server(certs());
  Session session;
  size_t expected_requests = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.script[0]));
    server.script(c.script);
    Outcome o = post_once(session.s, server.url(), nullptr, false);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.curl_rc, c.curl_rc);
    expected_requests += c.script.size();
    EXPECT_EQ(server.request_count(), expected_requests);
  }
  EXPECT_EQ(server.accepted(), 2) << "kept alive until the first close";
  EXPECT_EQ(log_count("curl_easy_perform() fails. HTTP status code=204 url=" + server.url()), 1u);
  EXPECT_EQ(log_count("curl_easy_perform() fails. HTTP status code=500 url=" + server.url()), 1u);

  // Nothing listening: unreachable.
  std::string refused = "https://127.0.0.1:" + std::to_string(test_https::refused_port()) + "/x";
  Outcome o = post_once(session.s, refused, nullptr, false);
  EXPECT_EQ(o.result, KOVA_POST_UNREACHABLE);
  EXPECT_EQ(o.curl_rc, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(
      log_count("curl_easy_perform() fails. curl_rc=7 curl_error=Couldn't connect to server url=" +
                refused),
      1u);
}

TEST(CurlSession, NothingButHttpsLeavesTheSession) {
  set_verification(certs().ca_pem, "");
  test_https::PlainPort plain;
  HttpsTestServer server(certs());
  Session session;
  const std::string port = std::to_string(plain.port());
  for (const std::string &url : {"http://127.0.0.1:" + port + "/x", "HTTP://127.0.0.1:" + port,
                                 "127.0.0.1:" + port + "/no-scheme", "ftp://127.0.0.1:" + port}) {
    SCOPED_TRACE(url);
    Outcome o = post_once(session.s, url, R"({"Authorization":"Bearer s3cret"})", false);
    EXPECT_EQ(o.result, KOVA_POST_FAILED);
    EXPECT_EQ(o.curl_rc, CURLE_UNSUPPORTED_PROTOCOL);
    // The same session still posts over HTTPS.
    EXPECT_EQ(post_once(session.s, server.url(), nullptr, false).result, KOVA_POST_DELIVERED);
  }
  EXPECT_EQ(plain.connections(), 0);
}

TEST(CurlSession, RequestIsAPostWithContentTypeThenUsableMembersInOrder) {
  set_verification(certs().ca_pem, "");
  const std::string long_value(2000, 'v');
  struct Case {
    const char *name;
    std::string headers;
    std::vector<std::string> expected;
  } cases[] = {
      {"none", "", {}},
      {"not JSON", "X-A: b", {}},
      {"not an object", "[\"X-A\"]", {}},
      {"kinds",
       R"({"X-A":"b","X-N":5,"X-B":true,"X-D":1.5,"X-O":{},"X-L":[],"X-Z":null,"X-F":false})",
       {"X-A: b", "X-N: 5", "X-B: true", "X-F: false"}},
      {"wide integer", R"({"X-Big":5000000000,"X-Neg":-7})", {"X-Big: 5000000000", "X-Neg: -7"}},
      {"control characters",
       R"({"X-Evil":"a\r\nInjected: 1","Bad Name":"x","X-Nul":"a\u0001b","X-Ok":"y","Bad:Colon":"z","X-Zero":"a\u0000b"})",
       {"X-Ok: y"}},
      {"cut to 1023",
       "{\"X-Long\":\"" + long_value + "\"}",
       {"X-Long: " + long_value.substr(0, 1023 - 8)}},
  };
  HttpsTestServer server(certs());
  Session session;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server.request_count();
    const std::string body = R"({"Events":[{"EventId":"9-1"}]})";
    ASSERT_EQ(post_once(session.s, server.url("/hook?a=1"), c.headers.c_str(), false, body).result,
              KOVA_POST_DELIVERED);
    ASSERT_EQ(server.request_count(), before + 1);
    test_https::Request r = server.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/hook?a=1");
    EXPECT_EQ(r.body, body);
    std::vector<std::string> expected = {"Content-Type: application/json"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(own_headers(r), expected);
  }
}

TEST(CurlSession, HeaderValuesAndUserInformationNeverReachTheLog) {
  set_verification(certs().ca_pem, "");
  HttpsTestServer server(certs(), Reply::k500);
  Session session;
  std::string url = "https://user:pa55word@127.0.0.1:" + std::to_string(server.port()) + "/e";
  EXPECT_EQ(
      post_once(session.s, url, R"({"Authorization":"Bearer s3cret","X-Bad":"s3cret\n"})", false)
          .result,
      KOVA_POST_FAILED);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(log_count("s3cret"), 0u);
  EXPECT_EQ(log_count("pa55word"), 0u);
  EXPECT_EQ(log_count("url=https://***@127.0.0.1:"), 1u);
}

TEST(CurlSession, VerificationByCaFileOrPinnedKey) {
  const auto &c = certs();
  struct Case {
    const char *name;
    std::string ca_pem;  // empty: no certificate item
    std::string pin;     // empty: no fingerprint item
    bool use_pinned_keys;
    int curl_rc;
  } cases[] = {
      {"CA mode, right CA", c.ca_pem, "", false, CURLE_OK},
      {"CA mode, wrong CA", c.wrong_ca_pem, "", false, CURLE_PEER_FAILED_VERIFICATION},
      {"CA mode although a pin exists", c.wrong_ca_pem, c.pin, false,
       CURLE_PEER_FAILED_VERIFICATION},
      {"pinned mode, right pin", c.wrong_ca_pem, c.pin, true, CURLE_OK},
      {"pinned mode, pin with a line end", c.wrong_ca_pem, c.pin + "\n", true, CURLE_OK},
      {"pinned mode, one of two pins", c.wrong_ca_pem, c.wrong_pin + ";" + c.pin, true, CURLE_OK},
      {"pinned mode, wrong pin", c.ca_pem, c.wrong_pin, true, CURLE_SSL_PINNEDPUBKEYNOTMATCH},
      {"pinned mode without a pin item is CA mode", c.wrong_ca_pem, "", true,
       CURLE_PEER_FAILED_VERIFICATION},
      {"pinned mode with an empty pin item is CA mode", c.wrong_ca_pem, "\n", true,
       CURLE_PEER_FAILED_VERIFICATION},
      {"CA mode without a CA item", "", c.pin, false, CURLE_SSL_CACERT_BADFILE},
  };
  HttpsTestServer server(certs());
  // One session throughout, as a delivery thread keeps it: a connection
  // verified in one mode is never taken for a transfer in another.
  Session session;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    set_item(KOVA_CERTIFICATES_ITEM, test_util::read_file(k.ca_pem), !k.ca_pem.empty());
    set_item(KOVA_FINGERPRINTS_ITEM, k.pin, !k.pin.empty());
    size_t before = server.request_count();
    Outcome o = post_once(session.s, server.url(), nullptr, k.use_pinned_keys);
    EXPECT_EQ(o.curl_rc, k.curl_rc);
    EXPECT_EQ(o.result, k.curl_rc == CURLE_OK ? KOVA_POST_DELIVERED : KOVA_POST_FAILED);
    // A peer that was not verified never receives a request.
    EXPECT_EQ(server.request_count(), before + (k.curl_rc == CURLE_OK ? 1 : 0));
  }
}

// The CA file replaced at the same path between two deliveries of one
// session: the next delivery verifies against the new content, however the
// file was replaced, even when size, inode and modification time stay.
TEST(CurlSession, CaFileReplacedBetweenDeliveriesIsUsedByTheNext) {
  const auto &c = certs();
  // Both CA texts of one size (blank lines after the PEM block are
  // ignored), so that a rewrite in place keeps the size.
  std::string right = test_util::read_file(c.ca_pem);
  std::string wrong = test_util::read_file(c.wrong_ca_pem);
  const size_t size = std::max(right.size(), wrong.size());
  right.resize(size, '\n');
  wrong.resize(size, '\n');
  const std::string path = delivery_test::storage_item_path(KOVA_CERTIFICATES_ITEM);

  using Replace = std::function<void(const std::string &)>;
  // A second name of the item in another folder, and a file elsewhere that
  // the item may point to.
  const std::string second_name = "/var/lib/em-platform/ca-second-name";
  const std::string target = "/var/lib/em-platform/ca-target";
  struct Case {
    const char *name;
    Replace replace;
    std::function<void()> setup = [] {};  // after the item is written
  } cases[] = {
      {"a new file renamed over it",
       [&](const std::string &text) {
         test_util::write_file(path + ".new", text, 0600);
         ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
       }},
      {"rewritten in place, modification time set back",
       [&](const std::string &text) {
         struct stat before {};
         ASSERT_EQ(stat(path.c_str(), &before), 0);
         test_util::write_file(path, text, 0600);
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"rewritten in place at once (same size, within one timestamp tick)",
       [&](const std::string &text) { test_util::write_file(path, text, 0600); }},
      {"rewritten through a second name in another folder",
       [&](const std::string &text) { test_util::write_file(second_name, text, 0600); },
       [&] {
         ::unlink(second_name.c_str());
         ASSERT_EQ(::link(path.c_str(), second_name.c_str()), 0);
       }},
      {"a symbolic link whose file is rewritten in place",
       [&](const std::string &text) { test_util::write_file(target, text, 0600); },
       [&] {
         ASSERT_EQ(std::rename(path.c_str(), target.c_str()), 0);
         ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ::unlink(path.c_str());
    set_item(KOVA_CERTIFICATES_ITEM, right);
    set_item(KOVA_FINGERPRINTS_ITEM, "", false);
    k.setup();
    HttpsTestServer server(certs());
    Session session;
    // Unchanged material keeps the connection.
    EXPECT_EQ(post_once(session.s, server.url(), nullptr, false).result, KOVA_POST_DELIVERED);
    EXPECT_EQ(post_once(session.s, server.url(), nullptr, false).result, KOVA_POST_DELIVERED);
    EXPECT_EQ(server.accepted(), 1);

    k.replace(wrong);
    Outcome o = post_once(session.s, server.url(), nullptr, false);
    EXPECT_EQ(o.curl_rc, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(server.request_count(), 2u) << "the kept connection was used";

    k.replace(right);
    EXPECT_EQ(post_once(session.s, server.url(), nullptr, false).result, KOVA_POST_DELIVERED);
    EXPECT_EQ(server.request_count(), 3u);
  }
}

TEST(CurlSession, SubscriberThatNeverAnswersIsGivenUpByTheTimeLimit) {
  set_verification(certs().ca_pem, "");
  HttpsTestServer server(certs(), Reply::kHold);
  Session session;
  Outcome o = post_once(session.s, server.url(), nullptr, false);
  EXPECT_EQ(o.result, KOVA_POST_FAILED);
  EXPECT_EQ(o.curl_rc, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(CurlSession, WithoutTheDefaultInterfaceThePostStillGoesOut) {
  set_verification(certs().ca_pem, "");
  test_util::write_file(em_paths::kConfigFile, "ifname=nosuch0\n");
  HttpsTestServer server(certs());
  Session session;
  EXPECT_EQ(post_once(session.s, server.url(), nullptr, false).result, KOVA_POST_DELIVERED);
  EXPECT_EQ(log_count("invalid scope id 0 for interface nosuch0"), 1u);
  ::unlink(em_paths::kConfigFile);
}

// The default interface named by the configuration, as it changes between
// the POSTs of one session: each POST looks up the interface that is there
// now (a missing one is logged, and the POST goes out without a scope).
TEST(CurlSession, DefaultInterfaceChangesAreSeenByTheNextPost) {
  set_verification(certs().ca_pem, "");
  HttpsTestServer server(certs());
  Session session;
  auto missing = [](const char *name) {
    return log_count(std::string("invalid scope id 0 for interface ") + name);
  };
  struct Step {
    const char *name;
    const char *command;  // run before the POST
    size_t kt0_missing;   // "invalid scope id" lines for kt0 so far
    size_t kt1_missing;   // and for kt1
  } steps[] = {
      {"configured, absent", "printf 'ifname=kt0\\n' > /var/lib/em-platform/em.conf", 1, 0},
      {"still absent", "true", 2, 0},
      {"created", "ip link add kt0 type bridge", 2, 0},
      {"still there", "true", 2, 0},
      {"removed", "ip link del kt0", 3, 0},
      {"created again", "ip link add kt0 type bridge", 3, 0},
      {"another name configured", "printf 'ifname=kt1\\n' > /var/lib/em-platform/em.conf", 3, 1},
      {"back to the first", "printf 'ifname=kt0\\n' > /var/lib/em-platform/em.conf", 3, 1},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    test_util::run(step.command);
    EXPECT_EQ(post_once(session.s, server.url(), nullptr, false).result, KOVA_POST_DELIVERED);
    EXPECT_EQ(missing("kt0"), step.kt0_missing);
    EXPECT_EQ(missing("kt1"), step.kt1_missing);
  }
  test_util::run("ip link del kt0");
  ::unlink(em_paths::kConfigFile);
}

TEST(CurlSession, EventsObjectHoldsTheOneEvent) {
  EXPECT_EQ(build_events_payload(nullptr), nullptr);
  json_object *event = json_object_new_object();
  json_object_object_add(event, "EventId", json_object_new_string("9-1"));
  json_object *payload = build_events_payload(event);
  ASSERT_NE(payload, nullptr);
  json_object *events = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(payload, "Events", &events));
  ASSERT_TRUE(json_object_is_type(events, json_type_array));
  ASSERT_EQ(json_object_array_length(events), 1u);
  EXPECT_EQ(json_object_array_get_idx(events, 0), event);  // the caller's reference moved in
  std::string text = json_object_to_json_string(payload);
  EXPECT_NE(text.find("ZelEmEvents.2.0.0"), std::string::npos) << text;
  json_object_free(payload);
}

TEST(CurlSession, CleanupToleratesMissingSessionsAndClearsThePointer) {
  cleanup_curl_session(nullptr);
  curl_session *none = nullptr;
  cleanup_curl_session(&none);
  curl_session *s = create_curl_session();
  ASSERT_NE(s, nullptr);
  cleanup_curl_session(&s);
  EXPECT_EQ(s, nullptr);
}

TEST(CurlSession, UrlForLogHidesUserInformationOnly) {
  struct Case {
    const char *url;
    const char *logged;
  } cases[] = {
      {"https://10.0.0.1/events", "https://10.0.0.1/events"},
      {"https://u:p@10.0.0.1:443/e", "https://***@10.0.0.1:443/e"},
      {"https://u@x@host/e?q=a@b", "https://***@host/e?q=a@b"},
      {"https://host/path@x", "https://host/path@x"},
      {"", ""},
  };
  for (const Case &c : cases) {
    char out[KOVA_URL_LOG_SIZE];
    kova_url_for_log(c.url, out, sizeof out);
    EXPECT_STREQ(out, c.logged) << c.url;
  }
}

}  // namespace
