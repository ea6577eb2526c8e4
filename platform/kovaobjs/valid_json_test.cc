// Mending of event objects into valid UTF-8 JSON, and the strict check of
// event texts that the fuzz targets apply.
#include "platform/kovaobjs/valid_json.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/kovaobjs/json_text.h"

namespace {

// A maximal subpart is the longest start of a well-formed sequence, and each one becomes a single
// U+FFFD. E2 82 before "a" could still have become a character, so the two bytes give one
// replacement. In ED A0 80 the A0 cannot follow ED, so each byte is replaced on its own, which
// gives three.
TEST(ValidJson, IllFormedUtf8BecomesOneReplacementPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char *what;
    std::string in, out;
  } cases[] = {
      {"ascii and valid multibyte kept", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {"two stray bytes",
       "a\xFF\xFE"
       "b",
       "a" + r + r + "b"},
      {"lone continuation", "\x80", r},
      {"overlong two-byte form", "\xC0\xAF", r + r},
      {"overlong three-byte form", "\xE0\x80\xAF", r + r + r},
      {"encoded surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"truncated sequence, then ascii",
       "\xE2\x82"
       "a",
       r + "a"},
      {"truncated at the end", "x\xF0\x9F\x98", "x" + r},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kova_utf8_repair(c.in), c.out);
    // An input counts as valid exactly when its expected output equals it, so the repair and the
    // check must agree and the table needs no separate flag.
    EXPECT_EQ(kova_utf8_valid(c.in), c.in == c.out);
    EXPECT_TRUE(kova_utf8_valid(c.out));
  }
}

// Each case is parsed, mended and rendered, and the text must then pass the strict check. Numbers
// that are already valid keep their spelling: 1.10 does not shrink to 1.1, and 2e308 stays
// although it exceeds the range of a double.
TEST(ValidJson, MendedObjectsRenderAsValidJson) {
  struct Case {
    const char *what;
    std::string in;   // as json-c parses it
    std::string out;  // rendered plain after mending
  } cases[] = {
      {"valid object untouched", R"({"b":1,"a":[true,null,"\u00e9",1.10,2e308]})",
       "{\"b\":1,\"a\":[true,null,\"\xC3\xA9\",1.10,2e308]}"},
      {"string value",
       "{\"M\":\"a\xFF\xFE"
       "b\"}",
       "{\"M\":\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\"}"},
      {"member name, order kept", "{\"x\":1,\"k\xC0\":[\"\xED\xA0\x80\"],\"z\":2}",
       "{\"x\":1,\"k\xEF\xBF\xBD\":[\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"],\"z\":2}"},
      {"numbers without a JSON form", R"({"a":NaN,"b":[Infinity,-Infinity],"c":01.5,"d":1.})",
       R"({"a":null,"b":[null,null],"c":1.5,"d":1.0})"},
      {"nested deep inside", "[{\"a\":{\"b\":[\"\xFF\"]}}]",
       "[{\"a\":{\"b\":[\"\xEF\xBF\xBD\"]}}]"},
      {"a lone NaN", "NaN", "null"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    json_object *v = kova_parse_json(c.in);
    // json-c represents a JSON null as a null pointer, so a null result means a failed parse
    // unless the input was "null".
    ASSERT_TRUE(v != nullptr || c.in == "null");
    // Take the returned pointer, since the root itself may be replaced: a lone NaN becomes null.
    v = kova_json_make_valid(v);
    // The rendered text belongs to the object, so it is copied before json_object_put releases it.
    const std::string text = json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
    EXPECT_EQ(text, c.out);
    EXPECT_TRUE(kova_json_text_valid(text)) << text;
    json_object_put(v);
  }
}

TEST(ValidJson, StrictCheckOfEventTexts) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {R"( {"a":[1,-0.5e+3,"x\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"],"b":{},"c":[]} )", true},
      {"\"\xC3\xA9\"", true},
      {"true", true},
      {"{\"a\":\"\xFF\"}", false},
      {"{\"a\":\"\xED\xA0\x80\"}", false},
      {R"({"a":"\ud800"})", false},
      {R"({"a":"\udc00\ud800"})", false},
      {"{\"a\":\"\x01\"}", false},
      {R"({"a":NaN})", false},
      {R"({"a":Infinity})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":1,})", false},
      {R"({'a':1})", false},
      {R"({"a":1} x)", false},
      {R"({"a")", false},
      {"", false},
      {std::string(129, '[') + std::string(129, ']'), false},
      {std::string(100, '[') + std::string(100, ']'), true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kova_json_text_valid(c.text), c.valid) << c.text;
  }
}

}  // namespace
