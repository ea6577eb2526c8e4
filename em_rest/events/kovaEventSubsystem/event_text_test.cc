// The shared event text: the body made from it is, byte for byte, the body
// the event object itself renders to, whatever the event holds.
#include "em_rest/events/kovaEventSubsystem/event_text.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "em_rest/events/kovaEventSubsystem/curl_session.h"

namespace {

constexpr int kBodyFlags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;

TEST(EventText, BodyFromTheSharedTextEqualsTheBodyOfTheEventObject) {
  const char *cases[] = {
      R"({"EventId":"9-1","EventType":1})",
      // Slashes, escaped or not, and a backslash right before a slash.
      R"({"OriginOfCondition":"/rest/v1/Chassis/1","Path":"a\\/b\\\\/c"})",
      // Blanks, quotes, separators and braces inside strings stay.
      R"({"Message":"a: b, c {d} [e] \"f\" ","Key with blanks":" x "})",
      // Control characters, non-ASCII text and escapes of every kind.
      R"({"Text":"tab\tline\nret\r\u0001 é \u2028 \\"})",
      // Empty containers, nesting, numbers of every kind, null, booleans.
      R"({"o":{},"a":[],"n":{"x":[1,-2,{"y":[[],{}]}]},"d":-1.5e-3,"i":9223372036854775807,"z":null,"t":true,"f":false})",
      R"({})",
  };
  for (const char *json : cases) {
    SCOPED_TRACE(json);
    json_object *event = json_tokener_parse(json);
    ASSERT_NE(event, nullptr);
    kova_event_text text = kova_render_event(event);
    EXPECT_EQ(*text, json_object_to_json_string(event));
    EXPECT_EQ(kova_plain_json(*text), json_object_to_json_string_ext(event, kBodyFlags));

    json_object *payload = build_events_payload(json_object_get(event));
    EXPECT_EQ(kova_events_body(*text), json_object_to_json_string_ext(payload, kBodyFlags));
    json_object_put(payload);
    json_object_put(event);
  }
}

}  // namespace
