// The event intake, in process: matching, messages, identifier reuse and
// the special queueing of 200/230 and 200/231.
#include "em_rest/events/kova_events_main/intake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/event_id.h"
#include "em_rest/events/kovaEventSubsystem/testing/kova_test_support.h"
#include "platform/em_event.h"
#include "platform/paths.h"
#include "testing/test_util.h"

namespace {

using kova_test::count_in_debug_log;
using kova_test::queued_event_ids;
using Ids = std::vector<std::string>;

// Feeds records straight to kova_intake_process_event, without a daemon or delivery threads, and
// reads the results from the debug log and from the queues of bare subscriptions. GoogleTest
// builds a new fixture for each test, so intake_ starts with reuse_event_id false.
class Intake : public testing::Test {
 protected:
  void SetUp() override {
    test_util::write_file(em_paths::kDebugLog, "");
    reset_kova_event_counters();
    // Together with the counter reset this makes 9-1 the first identifier of each test.
    event_id_prefix = 9;
  }
  void TearDown() override { kova_test::release_bare_subscriptions(); }

  void receive(int32_t component_type, int32_t category, int32_t code, int32_t instance = 0,
               int32_t argument = 0, const std::string &json = "{}") {
    // The header takes category and code before the component type, while this method's parameters
    // follow the log line: component, category, code.
    em_event_header h{category, code, component_type, instance, argument};
    std::string record = em_event_build(h, json);
    kova_intake_process_event(&intake_, reinterpret_cast<const uint8_t *>(record.data()),
                              record.size());
  }

  kova_intake intake_;
};

TEST_F(Intake, UnmatchedEventsAndRowsWithoutCreateFunctionAreLogged) {
  receive(1, 2, 3);
  EXPECT_EQ(count_in_debug_log("No matching URL handler found (1 2 3)"), 1);
  receive(11, 50, 51);
  EXPECT_EQ(count_in_debug_log("Event creation function is NULL (/MidplaneFru)"), 1);
  receive(7, 0, 0);  // the service root: empty URI, no create function
  EXPECT_EQ(count_in_debug_log("Event creation function is NULL ()"), 1);
  // None of them used an identifier.
  char id[KOVA_EVENT_ID_SIZE];
  // Asks the generator directly: had one of the three records taken an identifier, this would be
  // 9-2 or higher.
  get_kova_event_id(id, false);
  EXPECT_STREQ(id, "9-1");
}

TEST_F(Intake, IdentifierOfAFailedCreateServesTheNextEvent) {
  // Lists types 0 to 4, so the chassis events are queued here whatever type of these they have,
  // and a skipped identifier would show as a gap.
  int64_t all = kova_test::add_bare_subscription(1, {0, 1, 2, 3, 4}, 10)->id;
  receive(7, 50, 50, /*instance=*/1);  // chassis 1: event 9-1
  receive(7, 50, 50, /*instance=*/0);  // no instance: no event, 9-2 kept
  receive(7, 50, 50, /*instance=*/2);  // gets 9-2
  receive(7, 50, 50, /*instance=*/3);  // 9-3
  EXPECT_EQ(queued_event_ids(all), (Ids{"9-1", "9-2", "9-3"}));
}

TEST_F(Intake, SpecialEventsReachOnlyTheSubscriptionTheyName) {
  auto *five = kova_test::add_bare_subscription(5, {1}, 10);   // does not list 2 or 4
  auto *six = kova_test::add_bare_subscription(6, {2, 4}, 10);
  const std::string origin5 = "{\"OriginOfCondition\":\"/EventService/EventSubscriptions/5\"}";
  const std::string origin6 = "{\"OriginOfCondition\":\"/EventService/EventSubscriptions/6\"}";
  receive(7, 200, 230, 0, 0, origin5);  // created: reaches 5 whatever it lists
  receive(7, 200, 231, 0, 4, origin5);  // test event of type 4: 5 does not list it
  receive(7, 200, 231, 0, 4, origin6);  // 6 lists 4
  receive(7, 200, 230, 0, 0, "{\"OriginOfCondition\":\"/EventService/EventSubscriptions/77\"}");
  // The four records take 9-1 to 9-4. The test event 9-2 is used up although 5 does not list its
  // type, so 6 gets 9-3; 9-4 names 77, which does not exist, and reaches neither queue.
  EXPECT_EQ(queued_event_ids(five->id), (Ids{"9-1"}));
  EXPECT_EQ(queued_event_ids(six->id), (Ids{"9-3"}));
}

TEST_F(Intake, SpecialEventsWithoutUsableOriginAreDroppedWithALine) {
  auto *five = kova_test::add_bare_subscription(5, {0, 1, 2, 3, 4}, 10);
  struct Case {
    int32_t code;
    std::string json;
  } cases[] = {
      {230, "{}"},
      {230, "{\"OriginOfCondition\":\"/EventService/EventSubscriptions\"}"},  // no slash after it
      {230, "{\"OriginOfCondition\":\"/Event\"}"},
      {231, "{\"OriginOfCondition\":\"/EventService/EventSubscriptions/x5\"}"},
      {230, "{\"OriginOfCondition\":5}"},
  };
  // Argument 2 gives the 231 case a type that subscription 5 lists, so that event can be missing
  // from the queue only because of its origin.
  for (const Case &c : cases) receive(7, 200, c.code, 1, 2, c.json);
  EXPECT_TRUE(queued_event_ids(five->id).empty());
  // One line for each of the five cases, which shows that none was dropped silently or for another
  // reason.
  EXPECT_EQ(count_in_debug_log("No subscription identifier in OriginOfCondition"), 5);
}

}  // namespace
