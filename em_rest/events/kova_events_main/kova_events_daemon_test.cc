// kova_events as a real daemon in the sandbox: the command socket through
// kova-subscriptions, persistence across restarts, listener sockets and the
// events it emits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/rpc_server.h"
#include "em_rest/events/kovaEventSubsystem/subscription_commands.h"
#include "em_rest/events/kovaEventSubsystem/testing/kova_test_support.h"
#include "em_rest/events/kova_events_main/testing/kova_daemon_fixture.h"
#include "platform/cmd_client.h"
#include "platform/paths.h"
#include "testing/test_util.h"

namespace {

using kova_test::count_in_debug_log;
using kova_test::Listener;

using kova_daemon_test::KovaEventsDaemon;
using kova_daemon_test::tool;

// True when `text` is one JSON object for Python's json module and has a
// non-empty "EventId".
bool python_parses_with_id(const std::string &text) {
  test_util::write_file("/tmp/event.json", text);
  // Text that is not valid JSON raises an exception in Python, which also ends in a nonzero exit
  // status, so both kinds of failure give false.
  return test_util::run("python3 -c 'import json,sys; e=json.load(open(\"/tmp/event.json\")); "
                        "sys.exit(0 if isinstance(e, dict) and e.get(\"EventId\") else 1)'") == 0;
}

std::string event_id_of(const std::string &text) {
  test_util::write_file("/tmp/event.json", text);
  std::string out;
  // The empty end keeps a newline out of the output, so the result can be compared with an
  // identifier such as "1-1" directly.
  test_util::run("python3 -c 'import json; print(json.load(open(\"/tmp/event.json\"))[\"EventId\"], end=\"\")'",
                 &out);
  return out;
}

// One daemon serves the whole sequence, so later steps depend on earlier ones: the identifiers,
// the duplicate destinations and the number of subscriptions all build up from the creates before
// them.
TEST_F(KovaEventsDaemon, CommandsThroughTheCommandSocket) {
  start();
  std::string out;
  EXPECT_EQ(tool("create --destination https://10.0.0.1/a --event-type 1 --event-type 4 "
                 "--headers '{\"Authorization\":\"Bearer s3cret\"}'", &out), 0);
  EXPECT_EQ(out, "created subscription 1\n");
  // Exit code 1 means that the daemon refused, with its status in the text; 2, further down, means
  // that the tool itself refused the command or could not reach the daemon.
  EXPECT_EQ(tool("create --destination https://10.0.0.1/a", &out), 1);
  EXPECT_NE(out.find("another subscription already has this destination (status 12)"), std::string::npos) << out;

  EXPECT_EQ(tool("get 1", &out), 0);
  EXPECT_NE(out.find("destination:       https://10.0.0.1/a"), std::string::npos) << out;
  EXPECT_NE(out.find("event types:       1 4"), std::string::npos) << out;
  // The header value is left out unless --show-secrets is given, as the next command does.
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_EQ(tool("--json --show-secrets get 1", &out), 0);
  EXPECT_NE(out.find("s3cret"), std::string::npos) << out;
  test_util::write_file("/tmp/get.json", out);
  EXPECT_EQ(test_util::run("python3 -c 'import json; r=json.load(open(\"/tmp/get.json\")); "
                           "assert r[\"Id\"] == 1 and r[\"EventTypes\"] == [1, 4]'"),
            0);

  // Becomes subscription 2, as the list below expects, because the refused duplicate used no
  // identifier.
  EXPECT_EQ(tool("create --destination https://10.0.0.1/b", &out), 0);
  // An update must not take over another subscription's destination either; subscription 2 holds
  // this one.
  EXPECT_EQ(tool("update 1 --destination https://10.0.0.1/b", &out), 1);
  EXPECT_NE(out.find("(status 12)"), std::string::npos) << out;
  // Gives neither a destination nor event types; the list below shows the two new values beside
  // the unchanged types [1, 4].
  EXPECT_EQ(tool("update 1 --max-queued 5 --retry-interval 7", &out), 0);
  EXPECT_EQ(tool("--json list", &out), 0);
  test_util::write_file("/tmp/list.json", out);
  EXPECT_EQ(test_util::run("python3 -c 'import json; l=json.load(open(\"/tmp/list.json\")); "
                           "assert [r[\"Id\"] for r in l] == [1, 2]; "
                           "assert l[0][\"MaxQueuedEvents\"] == 5 and l[0][\"RetryIntervalSeconds\"] == 7; "
                           "assert l[0][\"EventTypes\"] == [1, 4] and l[0][\"Overrun\"] is False'"),
            0);

  EXPECT_EQ(tool("get 99", &out), 1);
  EXPECT_NE(out.find("(status 8)"), std::string::npos) << out;
  EXPECT_EQ(tool("delete 99", &out), 1);
  EXPECT_NE(out.find("(status 8)"), std::string::npos) << out;
  EXPECT_EQ(tool("--raw-type 5", &out), 1);
  EXPECT_EQ(out, "status 6\n");
  EXPECT_EQ(tool("create --destination https://q/ --max-queued 0", &out), 2);  // the tool refuses it

  // Requests of the wrong length are refused.
  uint8_t short_create[100] = {};
  // Calls the server directly, since the tool builds requests of the right length. The exchange
  // itself succeeds, hence kNone, and the refusal arrives as the status.
  auto reply = cmd_client::call(KOVA_EVENTS_CMD_SERVER_ID, KOVA_RPC_CREATE, short_create,
                                sizeof short_create, 5000);
  EXPECT_EQ(reply.error, cmd_client::CallError::kNone);
  EXPECT_EQ(reply.status, KOVA_RPC_INVALID_REQUEST);
  // Four bytes cannot hold an identifier, which is an int64_t.
  reply = cmd_client::call(KOVA_EVENTS_CMD_SERVER_ID, KOVA_RPC_GET, short_create, 4, 5000);
  EXPECT_EQ(reply.status, KOVA_RPC_INVALID_REQUEST);

  // Subscriptions 1 and 2 and these four make six, which is the limit: the next create is refused
  // with status 33.
  for (int i = 3; i <= 6; ++i) {
    EXPECT_EQ(tool("create --destination https://10.0.0.1/" + std::to_string(i)), 0);
  }
  EXPECT_EQ(tool("create --destination https://10.0.0.1/7", &out), 1);
  EXPECT_NE(out.find("(status 33)"), std::string::npos) << out;
  EXPECT_EQ(tool("delete 2", &out), 0);
  EXPECT_EQ(tool("get 2", &out), 1);
  // The daemon never wrote the header value to its log.
  EXPECT_EQ(count_in_debug_log("s3cret"), 0);

  stop();
  // Without a daemon the tool exits with 2, the same code as for the unknown command below.
  EXPECT_EQ(tool("list", &out), 2);
  EXPECT_NE(out.find("cannot reach kova_events"), std::string::npos) << out;
  EXPECT_EQ(tool("frobnicate", &out), 2);
}

TEST_F(KovaEventsDaemon, SubscriptionsAndIdentifiersSurviveARestart) {
  // Lives in the test process and so keeps its messages across the restart: index 0 holds the root
  // event of the first start, index 1 that of the second.
  Listener ui("ui");
  start();
  ASSERT_EQ(tool("create --destination https://a/ --event-type 1"), 0);
  ASSERT_EQ(tool("create --destination https://b/ --event-type 2"), 0);
  ASSERT_EQ(tool("delete 1"), 0);
  // The creates and the delete add no message here, so the count stays at one until the restart.
  ASSERT_TRUE(test_util::wait_for([&] { return ui.messages().size() == 1; }));
  EXPECT_EQ(event_id_of(ui.messages()[0]), "1-1");  // bay 1, nothing stored: prefix 1
  stop();

  start();
  std::string out;
  ASSERT_EQ(tool("--json list", &out), 0);
  test_util::write_file("/tmp/list.json", out);
  EXPECT_EQ(test_util::run("python3 -c 'import json; l=json.load(open(\"/tmp/list.json\")); "
                           "assert [(r[\"Id\"], r[\"Destination\"]) for r in l] == [(2, \"https://b/\")]'"),
            0);
  // The next identifier is stored beside the records and does not follow from their number: one
  // record is left, yet this create gets 3.
  EXPECT_EQ(tool("create --destination https://c/", &out), 0);
  EXPECT_EQ(out, "created subscription 3\n");
  ASSERT_TRUE(test_util::wait_for([&] { return ui.messages().size() == 2; }));
  // The part after the dash starts at 1 again after a restart, so the new prefix alone keeps 3-1
  // apart from the earlier 1-1.
  EXPECT_EQ(event_id_of(ui.messages()[1]), "3-1");  // the prefix grew with the bay's parity
}

// Of the five records sent, the first and the last become events. With the root event that makes
// three texts, 1-1 to 1-3, as the records in between use no identifier.
TEST_F(KovaEventsDaemon, EventsReachListenersAsJsonWithTheirIdentifiers) {
  Listener ui("ui");
  Listener alerts("alerts.ui");
  // A name that starts with a dot is passed over, as the check for no messages shows.
  Listener hidden(".hidden");
  { Listener gone("gone"); }
  start();
  send_event("--component 7 --category 50 --code-in-cat 50 --instance 1");
  send_event("--component 11 --category 50 --code-in-cat 51");
  send_event("--component 7 --category 0 --code-in-cat 0");
  send_event("--component 99 --category 98 --code-in-cat 97");
  // The critical severity makes this an alert, so it is the one text that "alerts.ui" receives as
  // well.
  send_event("--component 7 --category 50 --code-in-cat 50 --instance 2 --json '{\"Severity\":\"Critical\"}'");
  ASSERT_TRUE(test_util::wait_for([&] { return ui.messages().size() == 3; }));
  ASSERT_TRUE(test_util::wait_for([] {
    return count_in_debug_log("No matching URL handler found (99 98 97)") == 1;
  }));
  EXPECT_EQ(count_in_debug_log("Event creation function is NULL (/MidplaneFru)"), 1);
  EXPECT_EQ(count_in_debug_log("Event creation function is NULL ()"), 1);
  std::vector<std::string> ids;
  for (const std::string &text : ui.messages()) {
    EXPECT_TRUE(python_parses_with_id(text)) << text;
    ids.push_back(event_id_of(text));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1-1", "1-2", "1-3"}));
  EXPECT_TRUE(hidden.messages().empty());
  // Only the alert (type 4) reached the "alerts." listener.
  ASSERT_TRUE(test_util::wait_for([&] { return alerts.messages().size() == 1; }));
  EXPECT_EQ(event_id_of(alerts.messages()[0]), "1-3");
  // The closed listener's path is still in the folder, so each of the three texts fails there
  // once, and that does not keep them from the other listeners.
  EXPECT_GE(count_in_debug_log("Connecting to [/tmp/kova_event_fifo/gone] failed!"), 3);
  // Every event was audit-logged too.
  EXPECT_TRUE(test_util::wait_for([] {
    // Polled, because the audit log has a thread of its own and may be written after the listeners
    // have their texts.
    std::string audit = kova_test::read_storage_item("audit.log");
    return audit.find("1-1") != std::string::npos && audit.find("1-3") != std::string::npos;
  }));
}

}  // namespace
