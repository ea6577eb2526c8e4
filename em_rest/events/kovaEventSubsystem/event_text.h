// The text of one created event: rendered once by the intake and shared,
// read-only, by the audit log, the listener sockets and every subscription
// queue that holds the event, and the POST body made from it.
#pragma once

#include <memory>
#include <string>

struct json_object;

// Immutable once made; any thread may read it and drop its reference.
using kova_event_text = std::shared_ptr<const std::string>;

// The event's text as json_object_to_json_string renders it (json-c's
// spaced form). The event stays the caller's.
kova_event_text kova_render_event(json_object *event);

// `spaced` (json-c's spaced rendering of a JSON value) as the plain
// rendering without slash escapes (JSON_C_TO_STRING_PLAIN |
// JSON_C_TO_STRING_NOSLASHESCAPE) of the same value gives it: the blanks
// between tokens dropped and every "\/" inside a string written as "/".
std::string kova_plain_json(const std::string &spaced);

// The POST body for an event whose spaced text is `event_text`: byte for
// byte the plain rendering without slash escapes of
// build_events_payload(event). Any thread.
std::string kova_events_body(const std::string &event_text);
