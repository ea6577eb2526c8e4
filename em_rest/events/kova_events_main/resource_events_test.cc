// The events that the table's rows build through the object library: every
// event parses as JSON outside our code and carries its identifier; the
// origin, type and severity rules; the Events object and the JSON helpers.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "em_rest/events/kova_events_main/kova_resource_table.h"
#include "platform/em_event.h"
#include "platform/kovaobjs/kovaobjs.h"
#include "testing/test_util.h"

namespace {

// Checks the object library through the table's rows: records made by em_event_build go to a row's
// create_event, and the JSON that comes back is compared member by member. Json holds each result
// and frees it at the end of its scope, also when the result is null, so an assertion that leaves
// a test early leaks nothing. Copying is disabled because two holders would free the same
// reference twice. One test also passes the texts through Python's parser, so that the library's
// output is not judged by its own JSON code alone.
struct Json {  // owns one reference
  json_object *obj;
  explicit Json(json_object *o) : obj(o) {}
  ~Json() { json_object_free(obj); }
  Json(const Json &) = delete;
  Json &operator=(const Json &) = delete;
  std::string str(const char *key) const {
    json_object *m = nullptr;
    // The "<missing>" marker keeps an absent member apart from an empty string. The text is copied
    // into a std::string, so it stays valid after the object is freed.
    return json_object_object_get_ex(obj, key, &m) ? json_object_get_string(m) : "<missing>";
  }
  int type() const { return get_kova_event_type_from_event(obj); }
  // The plain form adds no spaces or line breaks, and breaks inside strings come out escaped. Each
  // event therefore fits on one line, which python_event_ids needs, and can be compared with an
  // exact literal.
  std::string text() const { return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN); }
};

json_object *create(const kova_resource *row, const std::string &rec, const char *id) {
  return row->create_event(row, rec.data(), uint32_t(rec.size()), id);
}

// Parses each text with Python's json module, one text per line, and
// returns the "EventId" of each ("" for a line that did not parse).
std::vector<std::string> python_event_ids(const std::vector<std::string> &texts) {
  std::string input;
  for (const std::string &t : texts) input += t + "\n";
  test_util::write_file("/tmp/events.json", input);
  std::string out;
  // The script prints exactly one line for each input line, an empty one when parsing fails or
  // EventId is absent. Results thus keep their positions, and a bad event shows up as a mismatch
  // at its own index.
  test_util::run("python3 -c '\n"
                 "import json,sys\n"
                 "for line in sys.stdin:\n"
                 "  try: print(json.loads(line)[\"EventId\"])\n"
                 "  except Exception: print()\n"
                 "' </tmp/events.json",
                 &out);
  std::vector<std::string> ids;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) ids.push_back(l);
  return ids;
}

// The members every event has, in their form.
void expect_event_form(const Json &e) {
  // A failed ASSERT returns from this helper only, not from the caller, so callers that go on
  // using the object need their own null check.
  ASSERT_NE(e.obj, nullptr);
  EXPECT_TRUE(test_util::is_utc_timestamp(e.str("EventTimestamp"))) << e.str("EventTimestamp");
  EXPECT_NE(e.type(), -1);
  EXPECT_NE(e.str("Severity"), "<missing>");
  // rfind with start position 0 can match only at the beginning, so the result is 0 for a text
  // that starts with the prefix and npos for others.
  EXPECT_EQ(e.str("OriginOfCondition").rfind("/rest/v1", 0), 0u);
  EXPECT_NE(e.str("Message"), "<missing>");
  EXPECT_TRUE(json_object_is_type(json_object_object_get(e.obj, "Platform"), json_type_object));
}

TEST(KovaObjs, EveryEventParsesOutsideAndCarriesItsId) {
  // Awkward but valid platform JSON: quotes, backslashes, control and
  // non-ASCII characters must come out as valid JSON too.
  const std::string rec = em_event_build(
      {0, 0, 0, 3, 1}, R"({"Message":"q\"b\\n\n\u0001 é","Severity":"OK","Nested":{"a":[1,2]}})");
  std::vector<std::string> ids, texts;
  // The lambda takes ownership: its Json frees the event on return. Everything read from an event,
  // or from members borrowed from it, has to be read before the call, which is why the checks on
  // data, root and overrun come first.
  auto check = [&](json_object *event, const std::string &id) {
    Json e(event);
    expect_event_form(e);
    if (e.obj == nullptr) return;
    ids.push_back(id);
    texts.push_back(e.text());
  };
  int with_data = 0;
  for (const kova_resource *const *r = kova_resource_table; *r != nullptr; ++r) {
    if ((*r)->create_event == nullptr) continue;
    SCOPED_TRACE((*r)->uri);
    const std::string id = "9-" + std::to_string(ids.size() + 1);
    json_object *event = create(*r, rec, id.c_str());
    json_object *data = json_object_object_get(json_object_object_get(event, "Platform"), "Data");
    // The bool adds 0 or 1. An event without a Platform or Data object is not counted, so the
    // total below falls short of 44.
    with_data += json_object_is_type(data, json_type_object);
    check(event, id);
  }
  // The count is of rows, not of distinct functions: create_manager_event serves both
  // "/BladeManager/" and "/InterconnectManager/". Giving another row a create function means
  // raising both numbers.
  EXPECT_EQ(ids.size(), 44u);  // every create function, subscription-created and test included
  EXPECT_EQ(with_data, 44);

  json_object *root = create_kovaroot_event(1, "9-100");
  EXPECT_EQ(get_kova_event_type_from_event(root), 1);
  EXPECT_STREQ(json_object_get_string(json_object_object_get(root, "OriginOfCondition")),
               "/rest/v1");
  check(root, "9-100");

  json_object *overrun = create_overrun_event(5, "9o-1");
  EXPECT_EQ(get_kova_event_type_from_event(overrun), KOVA_EVENT_ALERT);
  EXPECT_STREQ(json_object_get_string(json_object_object_get(overrun, "OriginOfCondition")),
               "/rest/v1/EventService/EventSubscriptions/5");
  EXPECT_STREQ(json_object_get_string(json_object_object_get(overrun, "Severity")), "Warning");
  check(overrun, "9o-1");

  // Compares the 46 identifiers in order, 44 from rows plus the root and overrun events, so a text
  // that Python rejects or an identifier on the wrong event fails.
  EXPECT_EQ(python_event_ids(texts), ids);
}

TEST(KovaObjs, OriginTypeAndSeverity) {
  struct Case {
    int32_t ct, cat, code;  // the row
    int32_t instance, argument;
    const char *json;
    const char *origin;  // nullptr: no event
    int type;
    const char *severity;
  } cases[] = {
      // Instance rows: the word at 12, unless OriginOfCondition names one.
      {3, 1, 1, 3, 0, "{}", "/rest/v1/Blade/3", 0, "OK"},
      {3, 1, 1, 3, 0, R"({"OriginOfCondition":"/Blade/7"})", "/rest/v1/Blade/7", 0, "OK"},
      {3, 1, 1, 3, 0, R"({"OriginOfCondition":"/rest/v1/Blade/7"})", "/rest/v1/Blade/7", 0, "OK"},
      {3, 1, 1, 3, 0, R"({"OriginOfCondition":"/Fan/2"})", "/rest/v1/Blade/3", 0, "OK"},
      {3, 1, 1, 3, 0, R"({"OriginOfCondition":"/Blade/../x"})", "/rest/v1/Blade/3", 0, "OK"},
      {3, 1, 1, 0, 0, R"({"OriginOfCondition":"/Blade/7/x"})", nullptr, 0, ""},
      {3, 1, 1, 0, 0, "{}", nullptr, 0, ""},
      {3, 1, 1, -1, 0, "not json", nullptr, 0, ""},
      {3, 1, 80, 2, 0, "{}", "/rest/v1/BladeManager/2", 1, "OK"},
      // Rows without instances keep their URI.
      {7, 50, 60, 0, 0, R"({"OriginOfCondition":"/Blade/7"})", "/rest/v1/PowerMetrics", 1, "OK"},
      // Types from em_event_json, else alerts from its severity, else the row.
      {7, 50, 60, 0, 0, R"({"EventType":3})", "/rest/v1/PowerMetrics", 3, "OK"},
      {7, 50, 60, 0, 0, R"({"EventType":9})", "/rest/v1/PowerMetrics", 1, "OK"},
      {7, 50, 60, 0, 0, R"({"EventType":"3"})", "/rest/v1/PowerMetrics", 1, "OK"},
      {7, 50, 60, 0, 0, R"({"Severity":"Critical"})", "/rest/v1/PowerMetrics", 4, "Critical"},
      {7, 50, 60, 0, 0, R"({"EventType":4})", "/rest/v1/PowerMetrics", 4, "Warning"},
      {7, 50, 60, 0, 0, R"({"Severity":"Bad"})", "/rest/v1/PowerMetrics", 1, "OK"},
      {1, 1, 2, 4, 0, "[1]", "/rest/v1/PowerSupplyBays/4", 0, "OK"},
      // Subscription created: always type 2, the named member when given.
      {7, 200, 230, 0, 0, R"({"OriginOfCondition":"/EventService/EventSubscriptions/5"})",
       "/rest/v1/EventService/EventSubscriptions/5", 2, "OK"},
      {7, 200, 230, 0, 0, R"({"EventType":4})", "/rest/v1/EventService/EventSubscriptions", 2,
       "OK"},
      // Test event: the type is the argument.
      {7, 200, 231, 0, 4, R"({"OriginOfCondition":"/EventService/EventSubscriptions/5"})",
       "/rest/v1/EventService/EventSubscriptions/5", 4, "Warning"},
      {7, 200, 231, 0, 1, R"({"OriginOfCondition":"/EventService/EventSubscriptions/5"})",
       "/rest/v1/EventService/EventSubscriptions/5", 1, "OK"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.json);
    // A missing row ends the whole test here, since create would otherwise dereference null.
    const kova_resource *row = find_kova_resource(c.ct, c.cat, c.code);
    ASSERT_NE(row, nullptr);
    // The builder takes category, code, component type, instance and argument, while the lookup
    // takes the component type first. Mixing up the two orders would still compile, as all of them
    // are integers.
    Json e(create(row, em_event_build({c.cat, c.code, c.ct, c.instance, c.argument}, c.json),
                  "1-1"));
    // For these cases the absence of an event is the whole expectation; type and severity in the
    // case are placeholders and are not compared.
    if (c.origin == nullptr) {
      EXPECT_EQ(e.obj, nullptr);
      continue;
    }
    ASSERT_NE(e.obj, nullptr);
    // A named origin wins only if it fits the row: with instance 3, "/Blade/7" gives Blade/7, but
    // "/Fan/2" falls back to Blade/3. With instance 0 there is nothing to fall back to, so
    // "/Blade/7/x" yields no event.
    EXPECT_EQ(e.str("OriginOfCondition"), c.origin);
    // An EventType of 3 is taken over, while 9 and the string "3" are ignored and leave the row's
    // own type, 1 for "/PowerMetrics".
    EXPECT_EQ(e.type(), c.type);
    // Type and severity influence each other: Critical without a type makes type 4, and type 4
    // without a severity makes Warning. The unknown severity "Bad" counts as none given.
    EXPECT_EQ(e.str("Severity"), c.severity);
  }
}

TEST(KovaObjs, MessagePlatformMembersAndOddRecords) {
  const kova_resource *row = find_kova_resource(2, 1, 1);  // "/Fan/"
  Json e(create(row, em_event_build({1, 1, 2, 6, 0}, R"({"Message":"Fan 6 failed","x":1})"),
                "3-4"));
  ASSERT_NE(e.obj, nullptr);
  EXPECT_EQ(e.str("Message"), "Fan 6 failed");
  // The getter returns a borrowed pointer, so json_object_get takes an extra reference for this
  // Json to release. Without it, Platform would be released once here and again with its parent.
  Json platform_members(json_object_get(json_object_object_get(e.obj, "Platform")));
  EXPECT_EQ(platform_members.text(),
            R"({"ComponentType":2,"Category":1,"Code":1,"Instance":6,)"
            R"("ResourceType":"ZelEmFan.1.0.0","Data":{"Message":"Fan 6 failed","x":1}})");

  // Shorter than the five words: no event. No NUL after the text: the
  // text ends with the record.
  std::string rec = em_event_build({1, 1, 2, 6, 0}, "{}");
  // Five 32-bit words take 20 bytes, so 19 is the longest record that is still too short.
  EXPECT_EQ(row->create_event(row, rec.data(), 19, "1-1"), nullptr);
  EXPECT_EQ(row->create_event(row, nullptr, 0, "1-1"), nullptr);
  // Dropping the last byte removes the terminating NUL and leaves the text "{}" whole. With no
  // Message in it, the default wording built from the origin is expected.
  Json unterminated(row->create_event(row, rec.data(), uint32_t(rec.size() - 1), "1-1"));
  ASSERT_NE(unterminated.obj, nullptr);
  EXPECT_EQ(unterminated.str("Message"), "The status of /rest/v1/Fan/6 changed");

  // The subscription-created event concerns the new member; a test event
  // says what it is.
  const kova_resource *created = find_kova_resource(7, 200, 230);
  Json c(create(created, em_event_build({200, 230, 7, 0, 0},
                                        R"({"OriginOfCondition":"/EventService/EventSubscriptions/5"})"),
                "1-2"));
  EXPECT_EQ(c.str("Message"), "/rest/v1/EventService/EventSubscriptions/5 was added");
  // The row's own type is the collection; the event reports the member type instead, because it
  // concerns the member that was added.
  EXPECT_EQ(json_object_get_string(json_object_object_get(json_object_object_get(c.obj, "Platform"),
                                                          "ResourceType")),
            std::string("ZelEmListenerDestination.2.0.0"));
  const kova_resource *test = find_kova_resource(7, 200, 231);
  Json t(create(test, em_event_build({200, 231, 7, 5, 4}, "{}"), "1-3"));
  EXPECT_EQ(t.str("Message"), "Test event for /rest/v1/EventService/EventSubscriptions/5");

  // Null identifiers make nothing; long ones are cut to 41 characters.
  EXPECT_EQ(create(row, rec, nullptr), nullptr);
  EXPECT_EQ(create_kovaroot_event(1, nullptr), nullptr);
  const std::string long_id(60, '7');
  Json cut(create(row, rec, long_id.c_str()));
  EXPECT_EQ(cut.str("EventId"), long_id.substr(0, 41));
}

TEST(KovaObjs, EventsObjectCarriesDeepCopies) {
  Json event(create_kovaroot_event(1, "9-1"));
  Json body(create_kova_object("Events", "ZelEmEvents.2.0.0"));
  json_object *events = add_array(body.obj, "Events");
  ASSERT_NE(events, nullptr);
  json_object *copy = json_object_dup(event.obj);
  ASSERT_NE(copy, event.obj);
  // The array takes over the reference to copy, so copy gets no Json of its own. The pointer stays
  // usable below because body still holds the array.
  json_object_array_add(events, copy);
  // Adding an existing key replaces its value, so if the copy shared members with the original,
  // the next check would see "changed".
  json_object_object_add(copy, "EventId", json_object_new_string("changed"));
  EXPECT_EQ(event.str("EventId"), "9-1");  // a deep copy
  EXPECT_EQ(body.str("Name"), "Events");
  EXPECT_EQ(body.str("Type"), "ZelEmEvents.2.0.0");
  EXPECT_EQ(json_object_array_length(events), 1u);

  EXPECT_EQ(add_array(events, "x"), nullptr);  // not an object
  EXPECT_EQ(create_kova_object(nullptr, "t"), nullptr);
  EXPECT_EQ(json_object_dup(nullptr), nullptr);
  json_object_free(nullptr);
  EXPECT_EQ(get_kova_event_type_from_event(nullptr), -1);
  EXPECT_EQ(get_kova_event_type_from_event(body.obj), -1);
}

TEST(KovaObjs, JsonHelpers) {
  struct ParseCase {
    const char *text;
    bool ok;
  } parse[] = {{R"({"a":"b"})", true}, {" [1] \n", true}, {"5", true},
               {R"({"a":"b"} x)", false}, {"", false}, {"{", false}, {"nope", false}};
  for (const ParseCase &c : parse) {
    Json v(str_to_json_log(c.text));
    EXPECT_EQ(v.obj != nullptr, c.ok) << c.text;
  }
  EXPECT_EQ(str_to_json_log(nullptr), nullptr);

  Json obj(str_to_json_log(R"({"OriginOfCondition":"/x/5","n":5})"));
  const char *value = "unset";
  EXPECT_EQ(get_string_value(obj.obj, "OriginOfCondition", 0, &value), 0);
  EXPECT_STREQ(value, "/x/5");
  // Reset after the successful call, so that the last check proves that none of the failing calls
  // wrote to value.
  value = "unset";
  EXPECT_EQ(get_string_value(obj.obj, "n", 0, &value), -1);        // not a string
  EXPECT_EQ(get_string_value(obj.obj, "missing", 0, &value), -1);
  EXPECT_EQ(get_string_value(nullptr, "n", 0, &value), -1);
  Json array(str_to_json_log("[\"a\"]"));
  EXPECT_EQ(get_string_value(array.obj, "0", 0, &value), -1);      // not an object
  EXPECT_STREQ(value, "unset");

  struct IdCase {
    const char *text;
    int rc;
    int64_t id;
  } ids[] = {{"5", 0, 5},
             {"0", 0, 0},
             {"9223372036854775807", 0, INT64_MAX},
             {"9223372036854775808", -1, 0},
             {"-5", -1, 0},
             {"+5", -1, 0},
             {" 5", -1, 0},
             {"5x", -1, 0},
             {"", -1, 0}};
  for (const IdCase &c : ids) {
    // The start value -77 is neither a valid identifier nor a return code, so it shows whether a
    // rejected text left the output untouched. The largest int64_t is accepted and the next number
    // is refused, not clamped or wrapped.
    int64_t id = -77;
    EXPECT_EQ(string_to_subscription_id(c.text, &id), c.rc) << c.text;
    EXPECT_EQ(id, c.rc == 0 ? c.id : -77) << c.text;
  }
  int64_t id = 0;
  EXPECT_EQ(string_to_subscription_id(nullptr, &id), -1);
}

}  // namespace
