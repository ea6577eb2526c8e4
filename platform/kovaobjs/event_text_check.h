// For fuzz targets: every text an event object renders to (each form the
// daemon sends: listener sockets and audit log, subscriber bodies) must be
// valid UTF-8 JSON; anything else aborts, so the fuzzer reports it.
#pragma once

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>

#include "platform/kovaobjs/valid_json.h"

inline void kova_fuzz_check_event_text(json_object *event) {
  if (event == nullptr) return;
  for (int flags :
       {JSON_C_TO_STRING_SPACED, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE}) {
    const char *text = json_object_to_json_string_ext(event, flags);
    if (text == nullptr || !kova_json_text_valid(text)) {
      std::fprintf(stderr, "event text is not valid UTF-8 JSON: %s\n", text ? text : "(none)");
      std::abort();
    }
  }
}
