// Event texts that any strict JSON parser accepts: well-formed UTF-8 and
// JSON numbers only. json-c keeps the bytes of a parsed string as they came
// (so "\xff\xfe" in em_event_json would reach every reader of the event) and
// renders NaN, Infinity and some parsed numbers ("01.5", "1.") as they were
// written; the functions here mend the event object before it is rendered.
//
// Every function is thread-safe (no shared state); the object functions
// need the caller to own the object.
#pragma once

#include <json-c/json.h>

#include <string>
#include <string_view>

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool kova_utf8_valid(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one per maximal
// ill-formed subpart (the usual decoder practice); everything else as it was.
std::string kova_utf8_repair(std::string_view text);

// Mends `value` and everything in it: strings and member names that are not
// UTF-8 are repaired as kova_utf8_repair does; a number whose text is not a
// JSON number becomes the plain form of its value, or null when it has none
// (NaN, Infinity). Valid content is left untouched, member order included.
// Takes over the caller's reference and returns the mended value: `value`
// itself, changed in place, or null (nullptr) when `value` is itself a
// number without a JSON form.
json_object *kova_json_make_valid(json_object *value);

// True when `text` is exactly one JSON value (white space around it
// allowed) in well-formed UTF-8, without unpaired surrogate escapes: what a
// strict parser with strict UTF-8 decoding accepts. Nests at most 128 deep.
bool kova_json_text_valid(std::string_view text);
