// The em_event record: byte layout, and decoding of short, unterminated and
// odd records.
#include "platform/em_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(EmEvent, EncodesLittleEndianWordsThenTerminatedText) {
  const std::string rec = em_event_build({200, 231, 7, 0x01020304, -2}, "{}");
  const unsigned char expect[] = {
      200, 0, 0, 0,  231, 0, 0, 0,  7, 0, 0, 0,  4, 3, 2, 1,  0xFE, 0xFF, 0xFF, 0xFF,
      '{', '}', 0};
  ASSERT_EQ(rec.size(), sizeof expect);
  EXPECT_EQ(rec, std::string(reinterpret_cast<const char *>(expect), sizeof expect));

  em_event_view v;
  ASSERT_TRUE(em_event_decode(rec.data(), rec.size(), &v));
  EXPECT_EQ(v.header.category, 200);
  EXPECT_EQ(v.header.code, 231);
  EXPECT_EQ(v.header.component_type, 7);
  EXPECT_EQ(v.header.instance, 0x01020304);
  EXPECT_EQ(v.header.argument, -2);
  EXPECT_EQ(v.em_event_json, "{}");
  EXPECT_TRUE(v.json_terminated);
}

TEST(EmEvent, DecodeStaysWithinTheReceivedLength) {
  const std::string full = em_event_build({1, 2, 3, 4, 5}, "{\"a\":1}");
  struct Case {
    size_t len;
    bool ok;
    std::string json;
    bool terminated;
  } cases[] = {
      {0, false, "", false},
      {19, false, "", false},            // shorter than the five words
      {20, true, "", false},             // words only, no text
      {24, true, "{\"a\"", false},       // text cut before its NUL
      {full.size() - 1, true, "{\"a\":1}", false},
      {full.size(), true, "{\"a\":1}", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    // A copy of exactly `len` bytes, so a read past it is an ASan error.
    std::vector<char> bytes(full.begin(), full.begin() + long(c.len));
    em_event_view v;
    v.header.category = 99;
    ASSERT_EQ(em_event_decode(bytes.data(), c.len, &v), c.ok);
    if (!c.ok) {
      EXPECT_EQ(v.header.category, 99);  // untouched
      continue;
    }
    EXPECT_EQ(v.em_event_json, c.json);
    EXPECT_EQ(v.json_terminated, c.terminated);
  }
}

TEST(EmEvent, TextEndsAtFirstNulAndEncodeChecksCapacity) {
  std::string rec = em_event_build({0, 0, 0, 0, 0}, std::string("ab\0cd", 5));
  em_event_view v;
  ASSERT_TRUE(em_event_decode(rec.data(), rec.size(), &v));
  EXPECT_EQ(v.em_event_json, "ab");

  char buf[22];
  EXPECT_EQ(em_event_encode({}, "ab", buf, sizeof buf), 0u);  // needs 23
  EXPECT_EQ(em_event_encode({}, "a", buf, sizeof buf), 22u);
}

}  // namespace
