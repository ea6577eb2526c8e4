// Event identifiers and the per-subscription queues.
#include "em_rest/events/kovaEventSubsystem/event_queue.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <memory>
#include <string>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/event_id.h"
#include "em_rest/events/kovaEventSubsystem/overrun_status.h"
#include "em_rest/events/kovaEventSubsystem/subscription_commands.h"
#include "em_rest/events/kovaEventSubsystem/subscription_store.h"
#include "em_rest/events/kovaEventSubsystem/testing/kova_test_support.h"
#include "platform/paths.h"
#include "testing/test_util.h"

namespace {

using kova_test::count_in_debug_log;
using kova_test::queued_event_ids;

// Builds an event whose only member is its EventId. The rendered text is a copy, so the object can
// be released before returning.
kova_event_text event_with_id(const std::string &id) {
  json_object *event = json_object_new_object();
  json_object_object_add(event, "EventId", json_object_new_string(id.c_str()));
  kova_event_text text = kova_render_event(event);
  json_object_put(event);
  return text;
}

// Every test starts with an empty debug log, counters at 1 and prefix 9, which lets the tests
// expect exact identifiers, keys and numbers of log lines.
class EventQueues : public testing::Test {
 protected:
  // Subscriptions here have no delivery thread: nothing takes events from
  // their queues behind the test's back.
  void SetUp() override {
    test_util::write_file(em_paths::kDebugLog, "");
    reset_kova_event_counters();
    event_id_prefix = 9;
  }
  void TearDown() override { kova_test::release_bare_subscriptions(); }

  // Adds a subscription and returns its id. Each test gets a fresh fixture object, so ids start at
  // 1 again; the expected log lines rely on that.
  int64_t subscribe(std::vector<int32_t> types, int32_t limit = 10) {
    return kova_test::add_bare_subscription(++last_id_, types, limit)->id;
  }
  int64_t last_id_ = 0;
};

// The two forms are interleaved to show that they count separately: the third call yields 9o-1,
// and the ordinary count then goes on with 9-3.
TEST_F(EventQueues, IdentifiersCountFromOneInBothForms) {
  char id[KOVA_EVENT_ID_SIZE];
  std::vector<std::string> got;
  for (bool overrun : {false, false, true, false, true}) {
    get_kova_event_id(id, overrun);
    got.push_back(id);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"9-1", "9-2", "9o-1", "9-3", "9o-2"}));
  // The widest identifier still fits, terminated, in 42 bytes.
  event_id_prefix = INT64_MIN;
  // The number is 4 because three ordinary identifiers were taken above and a new prefix does not
  // restart the counter.
  get_kova_event_id(id, false);
  EXPECT_EQ(std::string(id), "-9223372036854775808-4");
  EXPECT_EQ(on_get_key(), 1);
  EXPECT_EQ(on_get_key(), 2);
}

// Type 4 reaches both a and b, type 1 only a, and an empty type list receives nothing. The order
// in a's queue is the order of queueing.
TEST_F(EventQueues, EventsGoToEverySubscriptionThatListsTheirType) {
  int64_t a = subscribe({1, 4});
  int64_t b = subscribe({4});
  int64_t none = subscribe({});
  queue_kova_event(4, event_with_id("e1"));
  queue_kova_event(1, event_with_id("e2"));
  queue_kova_event(3, event_with_id("e3"));  // nobody wants it
  EXPECT_EQ(queued_event_ids(a), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(queued_event_ids(b), (std::vector<std::string>{"e1"}));
  EXPECT_TRUE(queued_event_ids(none).empty());
}

// One text per event, whatever the number of queues: every queue holds the
// same text, which lives until the last queue lets it go.
TEST_F(EventQueues, EveryQueueSharesTheOneTextOfAnEvent) {
  subscribe({1});
  subscribe({1});
  kova_event_text text = event_with_id("shared");
  queue_kova_event(1, text);
  // The entries are collected so that each queue can be released separately below.
  std::vector<subscription_entry *> entries;
  subscription_entry *s_entry;
  TAILQ_FOREACH(s_entry, &subscription_head, link) entries.push_back(s_entry);
  ASSERT_EQ(entries.size(), 2u);
  for (subscription_entry *e : entries)
    EXPECT_EQ(TAILQ_FIRST(&e->event_queue)->text.get(), text.get());
  // One reference for each of the two queues plus the local one; those passed as arguments along
  // the way are gone by now.
  EXPECT_EQ(text.use_count(), 3);

  // A real copy of the characters, so the later comparison does not itself keep the shared text
  // alive.
  const std::string before = *text;
  // A weak reference does not extend the text's life, so it expires exactly when the last queue
  // element is removed.
  std::weak_ptr<const std::string> watch = text;
  text.reset();  // the intake is done with it
  // remove_event does no locking of its own, so the test holds the queue's mutex around each call.
  pthread_mutex_lock(&entries[0]->event_queue_mutex);
  remove_event(entries[0], TAILQ_FIRST(&entries[0]->event_queue));
  pthread_mutex_unlock(&entries[0]->event_queue_mutex);
  // The second queue still reads the full text after the first queue and the test have dropped
  // their references.
  EXPECT_EQ(*TAILQ_FIRST(&entries[1]->event_queue)->text, before);
  pthread_mutex_lock(&entries[1]->event_queue_mutex);
  remove_event(entries[1], TAILQ_FIRST(&entries[1]->event_queue));
  pthread_mutex_unlock(&entries[1]->event_queue_mutex);
  EXPECT_TRUE(watch.expired());
}

TEST_F(EventQueues, SpecialEventsReachOnlyTheirSubscription) {
  int64_t a = subscribe({1});
  int64_t b = subscribe({2, 4});
  // Without type checking the named subscription gets it whatever it lists.
  queue_special_kova_event(2, event_with_id("created"), a, false);
  // With type checking only if it lists the type.
  queue_special_kova_event(4, event_with_id("test-4"), a, true);
  // Here the type check passes, since b lists type 4; the same type was turned away by a just
  // before.
  queue_special_kova_event(4, event_with_id("test-4b"), b, true);
  // No subscription has id 77, so the walk reaches the end of the list and the event must appear
  // in neither queue.
  queue_special_kova_event(2, event_with_id("unknown"), 77, false);
  EXPECT_EQ(queued_event_ids(a), (std::vector<std::string>{"created"}));
  EXPECT_EQ(queued_event_ids(b), (std::vector<std::string>{"test-4b"}));
}

// With a limit of 3, e4 drops e1 and starts the overrun, then e5 drops e2 while the overrun is
// already on.
TEST_F(EventQueues, FullQueueDropsTheOldestAndEntersOverrunOnce) {
  int64_t a = subscribe({1}, 3);
  for (const char *id : {"e1", "e2", "e3"}) queue_kova_event(1, event_with_id(id));
  // Reaching the limit is not yet an overrun; that takes one more event arriving at the full
  // queue.
  EXPECT_EQ(count_in_debug_log("Subscriptions in overrun : 1"), 0);
  queue_kova_event(1, event_with_id("e4"));
  EXPECT_EQ(queued_event_ids(a), (std::vector<std::string>{"e2", "e3", "e4"}));
  // The leading 1 is the subscription's id, and key 1 belongs to e1, the first element queued
  // after the counters were reset.
  EXPECT_EQ(count_in_debug_log("1 event with key 1 is removed due to queue full"), 1);
  EXPECT_EQ(count_in_debug_log("Subscriptions in overrun : 1"), 1);
  EXPECT_EQ(test_util::read_file(std::string(em_paths::kRunDir) + "/kova_overrun_health"), "3\n");
  queue_kova_event(1, event_with_id("e5"));
  EXPECT_EQ(queued_event_ids(a), (std::vector<std::string>{"e3", "e4", "e5"}));
  EXPECT_EQ(count_in_debug_log("1 event with key 2 is removed due to queue full"), 1);
  // The pattern leaves out the number, so it would match a report of any count: the second drop
  // must have added none.
  EXPECT_EQ(count_in_debug_log("Subscriptions in overrun :"), 1);
  subscription_record *array = nullptr;
  int count = 0;
  // Checks that the flag also shows in the subscription list returned to callers; the test frees
  // the returned array.
  ASSERT_EQ(on_get_kova_event_subscriptions(&array, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(array[0].overrun, 1);
  free(array);
}

TEST_F(EventQueues, QueueSizeIsReportedEveryTwentyElements) {
  int64_t a = subscribe({1}, 100);
  // The limit of 100 keeps all 41 events queued, so no drop adds size lines. Growing to 41 passes
  // 20 and 40 once each.
  for (int i = 0; i < 41; ++i) queue_kova_event(1, event_with_id("e" + std::to_string(i)));
  std::string line = "subscription " + std::to_string(a) + " queueSize=";
  EXPECT_EQ(count_in_debug_log(line + "20"), 1);
  EXPECT_EQ(count_in_debug_log(line + "40"), 1);
  // The list mutex is taken before the queue mutex, the same order that queueing uses.
  pthread_mutex_lock(&subscription_mutex);
  subscription_entry *s_entry = TAILQ_FIRST(&subscription_head);
  pthread_mutex_lock(&s_entry->event_queue_mutex);
  while (s_entry->nbr_kova_event_in_queue > 0)
    remove_event(s_entry, TAILQ_FIRST(&s_entry->event_queue));
  pthread_mutex_unlock(&s_entry->event_queue_mutex);
  pthread_mutex_unlock(&subscription_mutex);
  // Sizes are logged after a removal too: going from 41 down to 0 passes 40 and 20 again, which
  // brings each count to 2.
  EXPECT_EQ(count_in_debug_log(line + "40"), 2);
  EXPECT_EQ(count_in_debug_log(line + "20"), 2);
  // The last removal leaves 0 elements, which must not be reported.
  EXPECT_EQ(count_in_debug_log(line + "0\n"), 0);
}

// With limits of 0 and -3, e1 is still accepted; e2 then finds one element at the effective limit
// of 1 and replaces it.
TEST_F(EventQueues, QueueLimitBelowOneCountsAsOne) {
  int64_t a = subscribe({1}, 0);
  int64_t b = subscribe({1}, -3);
  queue_kova_event(1, event_with_id("e1"));
  queue_kova_event(1, event_with_id("e2"));
  EXPECT_EQ(queued_event_ids(a), (std::vector<std::string>{"e2"}));
  EXPECT_EQ(queued_event_ids(b), (std::vector<std::string>{"e2"}));
}

}  // namespace
