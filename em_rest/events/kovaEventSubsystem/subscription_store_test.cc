// The subscription list, its stored item and the five commands, called
// directly (the command socket is covered by the daemon's tests).
#include "em_rest/events/kovaEventSubsystem/subscription_store.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "em_rest/events/kovaEventSubsystem/subscription_commands.h"
#include "em_rest/events/kovaEventSubsystem/testing/kova_test_support.h"
#include "platform/paths.h"
#include "testing/test_util.h"

namespace {

using kova_test::count_in_debug_log;
using kova_test::create_request;

// Returns the new identifier, or -1000 minus the result code, so that a refusal cannot be mistaken
// for an identifier: code 12 comes back as -1012.
int64_t create(const std::string &destination, std::vector<int32_t> types = {1}) {
  auto req = create_request(destination, types);
  int64_t id = 0;
  int rc = on_create_kova_event_subscription(&req, &id);
  return rc == 0 ? id : -1000 - rc;
}

// An update request that passes the checks unless the test changes it.
subscription_update_request update_request(int64_t id, const char *destination,
                                           int32_t max_queued_events) {
  // Zeroing leaves the headers empty and the event age and retry count at 0; a successful update
  // therefore clears the headers the subscription was created with.
  subscription_update_request up{};
  up.id = id;
  std::snprintf(up.destination, sizeof up.destination, "%s", destination);
  up.retry_interval = 1;
  up.max_queued_events = max_queued_events;
  return up;
}

int list_count() {
  subscription_record *array = nullptr;
  // Starts at -1 so that a call that fails to set the count is not taken for an empty list. The
  // command allocates the array and the caller frees it.
  int count = -1;
  EXPECT_EQ(on_get_kova_event_subscriptions(&array, &count), 0);
  std::free(array);
  return count;
}

// Appends to whatever the list already holds, so a test must start from an empty list to compare
// counts.
void load() {
  pthread_mutex_lock(&subscription_mutex);
  read_subscription_file();
  pthread_mutex_unlock(&subscription_mutex);
}

// Gives each test an empty list, next identifier 1, no stored item and an empty debug log.
class SubscriptionStore : public testing::Test {
 protected:
  void SetUp() override {
    // The steps depend on their order. Deleting through the commands waits for the delivery
    // threads to end but keeps the next identifier, so clear_subscription_list then resets it to
    // 1. The item goes after that, because the deletions write it, and the log is emptied last to
    // drop what the clean-up logged.
    kova_test::delete_all_subscriptions();
    pthread_mutex_lock(&subscription_mutex);
    clear_subscription_list();
    pthread_mutex_unlock(&subscription_mutex);
    test_util::run(std::string("rm -f ") + em_paths::kStorageDir + "/kova_event_subscription");
    test_util::write_file(em_paths::kDebugLog, "");
  }
  void TearDown() override {
    // Comes before the deletions so that they can store again. In tests that mounted nothing the
    // call fails, and its result is ignored.
    umount2(em_paths::kStorageDir, MNT_DETACH);  // after the failing-storage cases
    kova_test::delete_all_subscriptions();
  }
};

// Builds a record with one event type and a queue limit of 5; everything not set here stays zero
// or empty. The destination is copied without a bound, so it must fit the field.
subscription_record stored_record(int64_t id, const char *destination) {
  subscription_record rec{};
  rec.id = id;
  std::strcpy(rec.created, "2024-01-01T00:00:00Z");
  std::strcpy(rec.destination, destination);
  rec.event_type_count = 1;
  rec.event_types[0] = 1;
  rec.max_queued_events = 5;
  return rec;
}

TEST_F(SubscriptionStore, LoadOfMissingShortOrDamagedItemsGivesNoSubscriptions) {
  const std::string two = kova_test::stored_item(
      2, 9, {stored_record(3, "https://a/"), stored_record(7, "https://b/")});
  // Eight is one above the accepted maximum of 7. The record comes second, behind a valid one, to
  // show that one bad record discards the whole item.
  subscription_record eight_types = stored_record(7, "https://b/");
  eight_types.event_type_count = 8;
  const std::string bad_types =
      kova_test::stored_item(2, 9, {stored_record(3, "https://a/"), eight_types});
  // The cut case keeps 12 header bytes, one whole record of 1424 and 100 bytes of the next, 1536
  // in all, so the load fails only after a good record has been read.
  struct Case {
    const char *what;
    bool present;
    std::string bytes;
    int expected_count;
    int64_t expected_next_id;
    const char *message;
  } cases[] = {
      {"missing", false, "", 0, 1,
       "KOVA event subscription file kova_event_subscription doesn't exist"},
      {"empty", true, "", 0, 1, "fread fails."},
      {"count 0", true, kova_test::stored_item(0, 42, {}), 0, 42, nullptr},
      {"two", true, two, 2, 9, nullptr},
      {"cut in the second record", true, two.substr(0, 12 + 1424 + 100), 0, 1, "fread fails."},
      {"count 7", true, kova_test::stored_item(7, 9, {}), 0, 1, "fread fails."},
      {"count -1", true, kova_test::stored_item(-1, 9, {}), 0, 1, "fread fails."},
      {"8 event types in the second record", true, bad_types, 0, 1, "fread fails."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Run by hand for each case, since the fixture calls it only once per test; otherwise the
    // entries, next identifier and log lines of one case would leak into the next.
    SetUp();
    if (c.present) kova_test::write_storage_item("kova_event_subscription", c.bytes);
    load();
    EXPECT_EQ(list_count(), c.expected_count);
    pthread_mutex_lock(&subscription_mutex);
    EXPECT_EQ(next_subscription_id, c.expected_next_id);
    pthread_mutex_unlock(&subscription_mutex);
    if (c.message) {
      EXPECT_EQ(count_in_debug_log(c.message), 1);
    }
  }
  // After a damaged item the first created subscription gets identifier 1.
  EXPECT_EQ(create("https://new/"), 1);
}

TEST_F(SubscriptionStore, LoadedSubscriptionsKeepTheirFieldsAndOrder) {
  // The second record carries the unusual values, so a wrong record size or offset in the load
  // would show up here.
  subscription_record big = stored_record(7, "https://b/");
  std::strcpy(big.http_headers, "{\"X-A\":\"b\"}");
  big.retry_attempts = 4;
  kova_test::write_storage_item("kova_event_subscription",
                                kova_test::stored_item(2, 9, {stored_record(3, "https://a/"), big}));
  load();
  subscription_record *array = nullptr;
  int count = 0;
  ASSERT_EQ(on_get_kova_event_subscriptions(&array, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(array[0].id, 3);
  EXPECT_EQ(array[1].id, 7);
  EXPECT_STREQ(array[1].http_headers, "{\"X-A\":\"b\"}");
  EXPECT_EQ(array[1].retry_attempts, 4);
  std::free(array);
  // The header's next identifier 9 is used, not 8, which would follow from the highest loaded
  // identifier 7.
  EXPECT_EQ(create("https://c/"), 9);
}

TEST_F(SubscriptionStore, CommandsWithTheirLimitsAndResults) {
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(create("https://s" + std::to_string(i) + "/"), i);
  EXPECT_EQ(count_in_debug_log("Maximum number of KOVA event subscriptions is approaching"), 0);
  // The sixth creation fills the last place: it succeeds and logs the warning once, and the
  // seventh is refused.
  EXPECT_EQ(create("https://s6/"), 6);
  EXPECT_EQ(count_in_debug_log(
                "Maximum number of KOVA event subscriptions is approaching. Increase "
                "EM_MAX_KOVA_EVENT_SUBSCRIPTIONS"),
            1);
  EXPECT_EQ(create("https://s7/"), -1000 - KOVA_RPC_LIMIT_REACHED);
  EXPECT_EQ(count_in_debug_log("Maximum number of KOVA event subscriptions 6 is reached"), 1);

  // Duplicate destination: 12 with the existing identifier.
  EXPECT_EQ(on_delete_kova_event_subscription(6), 0);
  auto dup = create_request("https://s3/", {1});
  int64_t id = 0;
  EXPECT_EQ(on_create_kova_event_subscription(&dup, &id), KOVA_RPC_DUPLICATE);
  EXPECT_EQ(id, 3);

  subscription_record rec{};
  EXPECT_EQ(on_get_kova_event_subscription(99, &rec), KOVA_RPC_NOT_FOUND);
  EXPECT_EQ(on_delete_kova_event_subscription(99), KOVA_RPC_NOT_FOUND);
  // An identifier that was deleted gets the same answer as 99, which never existed.
  EXPECT_EQ(on_delete_kova_event_subscription(6), KOVA_RPC_NOT_FOUND);

  // Update: another's destination 12, its own fine, event types unchanged.
  subscription_update_request up = update_request(3, "https://s4/", 7);
  EXPECT_EQ(on_update_kova_event_subscription(&up), KOVA_RPC_DUPLICATE);
  std::strcpy(up.destination, "https://s3/");
  EXPECT_EQ(on_update_kova_event_subscription(&up), 0);
  up.id = 42;
  // The destination is changed to an unused one as well, so that the unknown identifier is the
  // only reason left for refusal.
  std::strcpy(up.destination, "https://s42/");
  EXPECT_EQ(on_update_kova_event_subscription(&up), KOVA_RPC_NOT_FOUND);
  ASSERT_EQ(on_get_kova_event_subscription(3, &rec), 0);
  EXPECT_EQ(rec.max_queued_events, 7);
  EXPECT_EQ(rec.event_type_count, 1);
  EXPECT_EQ(rec.event_types[0], 1);
  // The creation stored a header and the update sent none, so empty text shows that the update
  // replaces the headers instead of keeping them.
  EXPECT_STREQ(rec.http_headers, "");
  EXPECT_EQ(rec.overrun, 0);

  // The stored item follows every change: 5 subscriptions, next id 7.
  std::string item = kova_test::read_storage_item("kova_event_subscription");
  // Five records follow the 12-byte header, 7132 bytes in all. The next identifier is 7 because
  // six creations succeeded; neither the refused seventh nor the deletion of 6 changed it.
  ASSERT_EQ(item.size(), 12u + 5 * 1424);
  int32_t count;
  int64_t next_id;
  decode_subscription_file_header(reinterpret_cast<const uint8_t *>(item.data()), &count, &next_id);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(next_id, 7);
  EXPECT_EQ(item.find("https://s6/"), std::string::npos);
  // The item is readable by root only.
  EXPECT_EQ(test_util::run(std::string("stat -c %a ") + em_paths::kStorageDir +
                               "/kova_event_subscription | grep -qx 600"),
            0);
}

TEST_F(SubscriptionStore, RequestsThatCouldNeverBeDeliveredAreRefused) {
  // The defaults form a valid request and each case spoils one field, so a refusal can only come
  // from that field.
  struct Case {
    const char *what;
    const char *destination = "https://r/";
    int32_t event_type_count = 1;
    int32_t retry_interval = 1;
    int32_t max_queued_events = 10;
    const char *headers = "";
  } cases[] = {
      {.what = "eight event types", .event_type_count = 8},
      {.what = "negative event type count", .event_type_count = -1},
      {.what = "retry interval 0", .retry_interval = 0},
      {.what = "retry interval -1", .retry_interval = -1},
      {.what = "queue limit 0", .max_queued_events = 0},
      {.what = "queue limit -5", .max_queued_events = -5},
      {.what = "header value with CR LF", .headers = "{\"X-A\":\"v\\r\\nX-Evil: 1\"}"},
      {.what = "http destination", .destination = "http://r/"},
      {.what = "no scheme", .destination = "r/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto req = create_request(c.destination, {1});
    req.event_type_count = c.event_type_count;
    req.retry_interval = c.retry_interval;
    req.max_queued_events = c.max_queued_events;
    // The doubled backslashes put JSON escapes into the text, not real CR and LF bytes. The line
    // break appears only once the JSON is decoded, so a check of the raw text would not find it.
    std::strcpy(req.http_headers, c.headers);
    int64_t id = 0;
    EXPECT_EQ(on_create_kova_event_subscription(&req, &id), KOVA_RPC_INVALID_REQUEST);
  }
  EXPECT_EQ(list_count(), 0);
  // Getting identifier 1 shows that the refused requests used up none.
  ASSERT_EQ(create("https://r/"), 1);
  subscription_update_request up = update_request(1, "https://r/", 0);
  EXPECT_EQ(on_update_kova_event_subscription(&up), KOVA_RPC_INVALID_REQUEST);
  // The limit is made valid again so that the header name, which decodes to one with a line break,
  // is the sole reason for the next refusal.
  up.max_queued_events = 1;
  std::strcpy(up.http_headers, "{\"X\\nA\":\"v\"}");
  EXPECT_EQ(on_update_kova_event_subscription(&up), KOVA_RPC_INVALID_REQUEST);
  // Header values never reach the debug log.
  EXPECT_EQ(count_in_debug_log("secret"), 0);
}

TEST_F(SubscriptionStore, LongDestinationIsStoredAsItsFirst255Characters) {
  // 8 + 292 = 300 characters, more than the field holds. The copy fills the field to its last byte
  // with no terminator, so the command must bound the text itself: 255 characters and a zero.
  std::string long_destination = "https://" + std::string(292, 'a');
  auto req = create_request("", {1});
  std::memcpy(req.destination, long_destination.data(), sizeof req.destination);  // unterminated
  int64_t id = 0;
  ASSERT_EQ(on_create_kova_event_subscription(&req, &id), 0);
  subscription_record rec{};
  ASSERT_EQ(on_get_kova_event_subscription(id, &rec), 0);
  EXPECT_EQ(std::string(rec.destination), long_destination.substr(0, 255));
}

// Storage that cannot be opened: the list stays as it was.
TEST_F(SubscriptionStore, StoreThatCannotOpenLeavesTheListUnchanged) {
  ASSERT_EQ(create("https://a/"), 1);
  // A read-only mount: the item cannot be opened for writing.
  ASSERT_EQ(mount(em_paths::kStorageDir, em_paths::kStorageDir, nullptr, MS_BIND, nullptr), 0);
  // A new bind mount ignores the read-only flag, so it takes this second call, a remount, to apply
  // it.
  ASSERT_EQ(mount(nullptr, em_paths::kStorageDir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  EXPECT_EQ(create("https://b/"), -1000 - KOVA_RPC_FAILED);
  EXPECT_EQ(list_count(), 1);
  subscription_update_request up = update_request(1, "https://changed/", 3);
  EXPECT_EQ(on_update_kova_event_subscription(&up), KOVA_RPC_FAILED);
  subscription_record rec{};
  ASSERT_EQ(on_get_kova_event_subscription(1, &rec), 0);
  EXPECT_STREQ(rec.destination, "https://a/");
  // At least one line each from the failed creation and the failed update.
  EXPECT_GE(count_in_debug_log("storage_open fails!"), 2);
}

// Storage that fails while the item is written: the old item stays, and so
// does the list, with its entries and their delivery threads.
TEST_F(SubscriptionStore, StoreThatFailsLaterLeavesListAndItemAsTheyWere) {
  ASSERT_EQ(create("https://a/"), 1);
  ASSERT_EQ(create("https://b/"), 2);
  // Read before the mount, because the new file system hides the directory's real content; the
  // bytes are then written again on top of it.
  std::string saved = kova_test::read_storage_item("kova_event_subscription");
  // A full file system: the temp file opens, its content does not fit.
  ASSERT_EQ(mount("tmpfs", em_paths::kStorageDir, "tmpfs", 0, "size=4k"), 0);
  kova_test::write_storage_item("kova_event_subscription", saved);
  // The saved item is 12 + 2 * 1424 = 2860 bytes and takes up the one 4 KiB page. The filler asks
  // for 64 KiB to use up whatever is left and is expected to fail.
  test_util::run(std::string("dd if=/dev/zero of=") + em_paths::kStorageDir +
                 "/filler bs=1k count=64 2>/dev/null");
  subscription_entry *first = TAILQ_FIRST(&subscription_head);
  EXPECT_EQ(create("https://c/"), -1000 - KOVA_RPC_FAILED);
  // Buffering decides whether the full disk shows at a write or at the close, so the two messages
  // are added up: exactly one of them must appear.
  EXPECT_EQ(count_in_debug_log("storage_close fails.") + count_in_debug_log("fwrite fails."), 1);
  EXPECT_EQ(on_delete_kova_event_subscription(1), KOVA_RPC_FAILED);
  subscription_update_request up = update_request(2, "https://changed/", 3);
  EXPECT_EQ(on_update_kova_event_subscription(&up), KOVA_RPC_FAILED);

  EXPECT_EQ(kova_test::read_storage_item("kova_event_subscription"), saved);
  subscription_record *array = nullptr;
  int count = 0;
  ASSERT_EQ(on_get_kova_event_subscriptions(&array, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(array[0].id, 1);
  EXPECT_STREQ(array[1].destination, "https://b/");
  EXPECT_EQ(array[1].max_queued_events, 10);
  std::free(array);
  pthread_mutex_lock(&subscription_mutex);
  // Comparing addresses proves that the failed deletion kept the original entry at the head of the
  // list, where a rebuilt list could hold equal values in new entries.
  EXPECT_EQ(TAILQ_FIRST(&subscription_head), first) << "the same entry, not a reloaded one";
  // The failed creation must give its identifier back, so the next one is still 3.
  EXPECT_EQ(next_subscription_id, 3);
  pthread_mutex_unlock(&subscription_mutex);
  // Two threads mean that the failed creation left none behind and the failed deletion ended none.
  EXPECT_EQ(kova_test::delivery_thread_count(), 2);
}

}  // namespace
