// Wire layouts of subscriptions, the header-member check and the
// event-identifier prefix rule.
#include <gtest/gtest.h>

#include <cstring>

#include "em_rest/events/kovaEventSubsystem/event_id_prefix.h"
#include "em_rest/events/kovaEventSubsystem/header_check.h"
#include "em_rest/events/kovaEventSubsystem/subscription_record.h"
#include "platform/le_bytes.h"

namespace {

// Pins the wire layout with literal offsets, so a moved or resized field fails here even when
// encode and decode still agree with each other.
TEST(SubscriptionRecord, EncodesEachFieldAtItsOffsetAndRoundTrips) {
  subscription_record rec{};
  // Eight different bytes, so a swapped byte order or a shifted field cannot go unnoticed.
  rec.id = 0x0102030405060708;
  std::strcpy(rec.created, "2024-01-02T03:04:05Z");
  std::strcpy(rec.destination, "https://10.0.0.1/events");
  rec.event_type_count = 2;
  rec.event_types[0] = 4;
  rec.event_types[6] = -7;
  std::strcpy(rec.http_headers, "{\"X-A\":\"b\"}");
  rec.retry_attempts = 3;
  rec.retry_interval = 30;
  rec.max_queued_events = 100;
  rec.max_event_age = 60;
  rec.overrun = 1;
  uint8_t b[SUBSCRIPTION_RECORD_SIZE];
  encode_subscription_record(rec, b);
  EXPECT_EQ(le::get_u64(b + 0), 0x0102030405060708u);
  EXPECT_STREQ(reinterpret_cast<char *>(b + 8), "2024-01-02T03:04:05Z");
  EXPECT_STREQ(reinterpret_cast<char *>(b + 88), "https://10.0.0.1/events");
  EXPECT_EQ(le::get_i32(b + 344), 2);
  EXPECT_EQ(le::get_i32(b + 348), 4);
  // The seventh entry, at 348 + 6 * 4 = 372, ends at 376, exactly where the header text begins.
  EXPECT_EQ(le::get_i32(b + 348 + 24), -7);
  EXPECT_STREQ(reinterpret_cast<char *>(b + 376), "{\"X-A\":\"b\"}");
  EXPECT_EQ(le::get_i32(b + 1400), 3);
  EXPECT_EQ(le::get_i32(b + 1404), 30);
  EXPECT_EQ(le::get_i32(b + 1408), 100);
  EXPECT_EQ(le::get_i32(b + 1412), 60);
  EXPECT_EQ(b[1416], 1);
  // The buffer was not initialised, so these seven bytes are zero only if the encoder writes them.
  for (int i = 1417; i < 1424; ++i) EXPECT_EQ(b[i], 0) << i;

  subscription_record back;
  decode_subscription_record(b, &back);
  // `back` starts uninitialised too, so the decoder must fill every byte compared here, including
  // the unused ends of the texts.
  EXPECT_EQ(std::memcmp(&back, &rec, sizeof rec), 0);
}

TEST(SubscriptionRecord, RequestsRoundTripAndDecodedTextsAreTerminated) {
  subscription_create_request create{};
  std::memset(create.destination, 'd', sizeof create.destination);  // no NUL at all
  create.event_type_count = 7;
  create.max_queued_events = 5;
  uint8_t cb[SUBSCRIPTION_CREATE_REQUEST_SIZE];
  encode_subscription_create_request(create, cb);
  EXPECT_EQ(le::get_i32(cb + 256), 7);
  // After the destination the create request keeps the record's spacing: 256 + (1408 - 344) =
  // 1320.
  EXPECT_EQ(le::get_i32(cb + 1320), 5);
  std::memset(cb, 'x', 256);  // a peer that sends an unterminated text
  subscription_create_request back;
  decode_subscription_create_request(cb, &back);
  // The destination field has 256 bytes; the decoder gives up the last one for the terminator,
  // leaving 255 characters.
  EXPECT_EQ(std::strlen(back.destination), 255u);

  subscription_update_request update{};
  // A negative identifier must survive the trip through the unsigned 64-bit wire field.
  update.id = -2;
  std::strcpy(update.destination, "https://h/");
  update.max_event_age = 9;
  uint8_t ub[SUBSCRIPTION_UPDATE_REQUEST_SIZE];
  encode_subscription_update_request(update, ub);
  EXPECT_EQ(int64_t(le::get_u64(ub)), -2);
  EXPECT_STREQ(reinterpret_cast<char *>(ub + 8), "https://h/");
  // The record's spacing would give 8 + 256 + (1412 - 344) = 1332. The update form is 32 bytes
  // shorter at this point, as much as the count and the seven event types take in the record.
  EXPECT_EQ(le::get_i32(ub + 1300), 9);
  subscription_update_request uback;
  decode_subscription_update_request(ub, &uback);
  EXPECT_EQ(std::memcmp(&uback, &update, sizeof update), 0);
}

// An empty value is accepted while an empty name is not, and a tab passes in a value only. CR or
// LF is refused on either side, since it would end the header line and start another.
TEST(HeaderCheck, OnlyTokensAndControlFreeValuesBecomeHeaderLines) {
  struct Case {
    const char *name;
    const char *value;
    bool ok;
  } cases[] = {
      {"X-Auth", "Bearer abc", true},   {"X-Tab", "a\tb", true},
      {"X-Empty", "", true},            {"", "v", false},
      {"X Auth", "v", false},           {"X:Auth", "v", false},
      {"X-A", "a\r\nX-Evil: 1", false}, {"X-A", "a\nb", false},
      {"X\r\nA", "v", false},           {"X-A", "a\x7f", false},
      {"X-A", "a\x01", false},          {nullptr, "v", false},
      {"X-A", nullptr, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kova_header_member_ok(c.name, c.value), c.ok)
        << (c.name ? c.name : "(null)") << " / " << (c.value ? c.value : "(null)");
  }
}

// The doubled backslashes leave JSON escapes in the text, which the parser turns into real control
// characters before the check. A text without any raw control character can therefore still be
// refused. The 1.5 is passed over because a double gives no header line.
TEST(HeaderCheck, WholeHeaderTextsAsCreateAndUpdateSeeThem) {
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {
      {"", true},
      {"not json", true},  // gives no header lines
      {"{\"X-A\":\"b\",\"X-N\":5,\"X-B\":true,\"X-D\":1.5}", true},
      {"{\"X-A\":\"b\\r\\nX-Evil: 1\"}", false},
      {"{\"X\\nA\":\"b\"}", false},
      {"{\"X-A\":\"b\\u0000c\"}", false},
      {"{\"X-O\":{\"a\":\"\\n\"}}", true},  // objects never become header lines
  };
  for (const Case &c : cases) EXPECT_EQ(kova_http_headers_ok(c.text), c.ok) << c.text;
}

// The next prefix is the smallest number above the stored one that is odd on bay 1 and even on bay
// 2: after 7 that is 9 or 8. A stored -1 gives the same start as nothing stored, 1 or 2.
TEST(EventIdPrefix, GrowsEveryStartWithTheParityOfTheBay) {
  struct Case {
    bool have_stored;
    int64_t stored;
    int bay;
    int64_t expected;
  } cases[] = {
      {true, 7, 1, 9}, {true, 8, 1, 9}, {true, 7, 2, 8}, {true, 8, 2, 10},
      {true, -1, 1, 1}, {true, -1, 2, 2}, {false, 0, 1, 1}, {false, 0, 2, 2},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(next_kova_event_prefix(c.have_stored, c.stored, c.bay), c.expected)
        << c.stored << " on bay " << c.bay;
  }
}

}  // namespace
