// The one place that assembles the JSON events of the object library, in
// the form described in docs/events.md. Internal to the library.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <string>

struct kova_resource;

// The members of one event, ready to be assembled.
struct kova_event_fields {
  const char *event_id = nullptr;  // at most 41 characters are used
  int event_type = 0;
  std::string severity;            // "OK", "Warning" or "Critical"
  std::string origin;              // full URI, e.g. "/rest/v1/Blade/3"
  std::string message;
  json_object *platform_members = nullptr;      // taken over (released on failure too)
};

// A new event object from `f`, or nullptr (and `f.platform_members` released) when
// `f.event_id` is null. The event is mended (kova_json_make_valid), so its
// text is valid UTF-8 JSON whatever bytes `f` held.
json_object *kova_assemble_event(kova_event_fields &f);

// How a table row's create-event function picks the event type.
enum class kova_type_rule {
  from_record,   // em_event_json's "EventType" (0 to 4), else an alert when
                 // its "Severity" is Warning or Critical, else the row default
  added,         // always 2, resource added (the subscription-created event)
  from_argument, // the record's `argument` (the test event)
};

// Builds the event of `row` from the em_event record (`len` bytes at
// `record`) as the create-event functions do; see kovaobjs.h for when the
// result is nullptr.
json_object *kova_build_resource_event(const kova_resource *row, const void *record, uint32_t len,
                                       const char *event_id, kova_type_rule rule);
