// Length-bounded JSON parsing shared by the object library.
#pragma once

#include <json-c/json.h>

#include <string_view>

// Parses `text` (exactly its bytes; no NUL needed) as one JSON value with
// nothing but white space after it. New value, or nullptr when the text is
// not JSON, holds a NUL, or nests deeper than json-c's default depth.
json_object *kova_parse_json(std::string_view text);
