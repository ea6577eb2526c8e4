/*
 * Turns a received platform event into one JSON text and hands that text to the audit log, the
 * listener sockets and the subscription queues. kova_intake_process_event decodes the record,
 * finds its row by component type, category and code, has the row create the event and passes it
 * to publish_event, which renders, announces and frees it. The text then goes to queue_kova_event,
 * or through queue_special_event for 200/230 and 200/231. The kova_intake carries the identifier
 * from call to call, and its reuse_event_id flag keeps one that no event has used yet.
 */
#include "em_rest/events/kova_events_main/intake.h"

#include <cstring>
#include <string>

#include "em_rest/events/kovaEventSubsystem/event_queue.h"
#include "em_rest/events/kovaEventSubsystem/fifo_notify.h"
#include "em_rest/events/kovaEventSubsystem/kova_assert.h"
#include "em_rest/events/kova_events_main/kova_resource_table.h"
#include "platform/em_event.h"
#include "platform/event_bus.h"
#include "platform/kovaobjs/kovaobjs.h"

namespace {

constexpr int32_t kServiceCategory = 200;
constexpr int32_t kSubscriptionCreatedCode = 230;  // row "/EventService/EventSubscriptions"
constexpr int32_t kTestEventCode = 231;            // row "/EventService/EventSubscriptions/"

void fresh_event_id(kova_intake *intake) {
  std::memset(intake->event_id, 0, sizeof intake->event_id);
  get_kova_event_id(intake->event_id, false);
}

}  // namespace

int log_event_and_notify_fifo_clients(audit_log_context *audit_log, json_object *event,
                                      const std::string &text, int event_type) {
  int rc = addEntryToLog(audit_log, text.c_str());
  _AuditLogKovaEvent(event);
  // A failed audit entry is logged and does not stop the announcement; the return value does not
  // show it either.
  if (rc != 0) KOVA_LOG(4, "Adding audit log entry failed Error = %d", rc);
  return notify_fifo_clients(text.c_str(), event_type);
}

namespace {

// Renders a created event once, audit-logs and announces that text, and
// releases the event: from here on the event is its text, shared by every
// queue that takes it.
kova_event_text publish_event(audit_log_context *audit_log, json_object *event, int *event_type) {
  *event_type = get_kova_event_type_from_event(event);
  // Type and text are both taken while the object is alive; it must also outlive the next call,
  // which passes it to _AuditLogKovaEvent.
  kova_event_text text = kova_render_event(event);
  log_event_and_notify_fifo_clients(audit_log, event, *text, *event_type);
  json_object_free(event);
  return text;
}

}  // namespace

void kova_intake_announce_root(kova_intake *intake) {
  fresh_event_id(intake);
  json_object *event = create_kovaroot_event(1, intake->event_id);
  // reuse_event_id is left as it was, so with the flag false the identifier just made is given up.
  if (event == nullptr) return;
  int event_type = 0;
  kova_event_text text = publish_event(intake->audit_log, event, &event_type);
  queue_kova_event(event_type, text);
}

void queue_special_event(const kova_resource *row, int32_t code, int32_t argument,
                         const char *em_event_json, const kova_event_text &event) {
  // By now publish_event has audit-logged and announced the event, so the early returns here cost
  // only the queueing.
  json_object *parsed = str_to_json_log(em_event_json);
  if (parsed == nullptr) {
    KOVA_LOG(3, "em_event_json is invalid json. %s", em_event_json);
    return;
  }
  const char *origin = nullptr;
  get_string_value(parsed, "OriginOfCondition", 0, &origin);
  // 230 names the new subscription after the collection URI and a slash;
  // 231 after the URI, which ends in a slash itself.
  size_t offset = std::strlen(row->uri) + (code == kSubscriptionCreatedCode ? 1 : 0);
  int64_t subscription_id = 0;
  // The length test must come first, as origin + offset would otherwise point past the end of a
  // short text. For 230 the URI has 32 characters and offset is 33, so ".../EventSubscriptions/5"
  // yields "5", while the bare collection URI is too short and is dropped.
  if (origin == nullptr || std::strlen(origin) < offset ||
      string_to_subscription_id(origin + offset, &subscription_id) != 0) {
    KOVA_LOG(3, "No subscription identifier in OriginOfCondition (%s); event %d dropped",
             origin != nullptr ? origin : "(missing)", code);
    // Freed after the log line, which still prints origin, a pointer obtained from this object.
    json_object_free(parsed);
    return;
  }
  if (code == kSubscriptionCreatedCode) {
    // With false the event is queued whatever types the subscription lists; with true, as below,
    // it must list the type. A 231 with argument 4 reaches a subscription to {2, 4} but not one to
    // {1}.
    queue_special_kova_event(KOVA_EVENT_RESOURCE_ADDED, event, subscription_id, false);
  } else {
    queue_special_kova_event(argument, event, subscription_id, true);
  }
  json_object_free(parsed);
}

void kova_intake_process_event(kova_intake *intake, const uint8_t *event_buf, size_t len) {
  em_event_view ev;
  if (!em_event_decode(event_buf, len, &ev)) {
    KOVA_LOG(4, "Event record of %zu bytes is too short; dropped", len);
    return;
  }
  const em_event_header &h = ev.header;
  const kova_resource *row = find_kova_resource(h.component_type, h.category, h.code);
  if (row == nullptr) {
    KOVA_LOG(3, "No matching URL handler found (%d %d %d)", h.component_type, h.category, h.code);
    return;
  }
  // This return and the one above come before fresh_event_id, so records without a usable row use
  // up no identifier.
  if (row->create_event == nullptr) {
    KOVA_LOG(3, "Event creation function is NULL (%s)", row->uri);
    return;
  }
  KOVA_LOG(KOVA_TRACE, "URI=%s", row->uri);
  // If 9-2 was made for an event that could not be created, the next created event is 9-2 as well
  // and the sequence has no gap.
  if (!intake->reuse_event_id) fresh_event_id(intake);
  json_object *event =
      row->create_event(row, event_buf, static_cast<uint32_t>(len), intake->event_id);
  if (event == nullptr) {
    // The identifier serves the next created event.
    intake->reuse_event_id = true;
    return;
  }
  int event_type = 0;
  kova_event_text text = publish_event(intake->audit_log, event, &event_type);
  if (h.category == kServiceCategory &&
      (h.code == kSubscriptionCreatedCode || h.code == kTestEventCode)) {
    std::string json(ev.em_event_json);  // terminated copy
    queue_special_event(row, h.code, h.argument, json.c_str(), text);
  } else {
    queue_kova_event(event_type, text);
  }
  // Cleared once the published text carries the identifier, even if queue_special_event then
  // dropped the event.
  intake->reuse_event_id = false;
}

void kova_intake_loop(kova_intake *intake, int event_handle, uint8_t *event_buf) {
  for (;;) {
    // event_receive takes the buffer size in len and leaves the record's length there, so it is
    // set again on each pass; otherwise a short record would shrink the room for the next one.
    size_t len = KOVA_EVENT_BUF_SIZE;
    if (event_receive(event_handle, nullptr, event_buf, &len, -1) != 0 || len == 0) continue;
    kova_intake_process_event(intake, event_buf, len);
  }
}
