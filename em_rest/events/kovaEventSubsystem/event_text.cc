#include "em_rest/events/kovaEventSubsystem/event_text.h"

#include <json-c/json.h>

#include "em_rest/events/kovaEventSubsystem/curl_session.h"
#include "em_rest/events/kovaEventSubsystem/kova_assert.h"
#include "platform/kovaobjs/kovaobjs.h"

namespace {

constexpr int kBodyFlags = JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE;

// The Events object around one event, as the text before and after the
// event: made once from an object that holds a placeholder in its place.
struct body_frame {
  std::string before;
  std::string after;
};

body_frame make_body_frame() {
  // A string no rendered event can equal in place of the event: json-c
  // writes the control character as an escape.
  constexpr const char *kPlaceholder = "\"\\u0001\"";
  json_object *payload = build_events_payload(json_object_new_string("\x01"));
  EM_CHECK_NOT_NULL(payload);
  std::string text = json_object_to_json_string_ext(payload, kBodyFlags);
  json_object_free(payload);
  size_t at = text.find(kPlaceholder);
  if (at == std::string::npos) EM_FAIL_VALUE("placeholder in the Events object", 0);
  return {text.substr(0, at), text.substr(at + std::char_traits<char>::length(kPlaceholder))};
}

}  // namespace

kova_event_text kova_render_event(json_object *event) {
  const char *text = json_object_to_json_string(event);
  EM_CHECK_NOT_NULL(text);
  return std::make_shared<const std::string>(text);
}

namespace {

// Appends the plain form of `spaced` to `out` (see kova_plain_json), in
// runs between the characters that matter rather than one at a time.
void append_plain_json(const std::string &spaced, std::string &out) {
  const char *p = spaced.data();
  const char *const end = p + spaced.size();
  while (p < end) {
    // Outside a string: up to the next blank (dropped) or quote.
    const char *stop = p;
    while (stop < end && *stop != ' ' && *stop != '"') ++stop;
    out.append(p, stop);
    if (stop == end) return;
    p = stop + 1;
    if (*stop == ' ') continue;
    out += '"';
    // Inside a string: up to its closing quote, "\/" written as "/".
    for (;;) {
      const char *run = p;
      while (run < end && *run != '"' && *run != '\\') ++run;
      out.append(p, run);
      if (run == end) return;
      if (*run == '"') {
        out += '"';
        p = run + 1;
        break;
      }
      if (run + 1 == end) {
        out += '\\';
        return;
      }
      if (run[1] != '/') out += '\\';
      out += run[1];
      p = run + 2;
    }
  }
}

}  // namespace

std::string kova_plain_json(const std::string &spaced) {
  std::string out;
  out.reserve(spaced.size());
  append_plain_json(spaced, out);
  return out;
}

std::string kova_events_body(const std::string &event_text) {
  static const body_frame frame = make_body_frame();
  std::string body;
  body.reserve(frame.before.size() + event_text.size() + frame.after.size());
  body += frame.before;
  append_plain_json(event_text, body);
  body += frame.after;
  return body;
}
