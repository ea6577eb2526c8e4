// The event intake of kova_events: one received platform event becomes a
// JSON event that is audit-logged, announced to the listener sockets and
// queued for the subscriptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "em_rest/events/kovaEventSubsystem/event_id.h"
#include "em_rest/events/kovaEventSubsystem/event_text.h"
#include "platform/kovaobjs/audit_log.h"

struct json_object;
struct kova_resource;

// Size of the one receive buffer.
inline constexpr size_t KOVA_EVENT_BUF_SIZE = 65536;

// State of the intake; owned by the main thread.
struct kova_intake {
  char event_id[KOVA_EVENT_ID_SIZE] = {};  // identifier for the next created event
  bool reuse_event_id = false;             // event_id was generated but not yet used
  audit_log_context *audit_log = nullptr;  // not owned
};

// Appends `text`, the event's one rendering (kova_render_event), to the
// audit log, reports the event with _AuditLogKovaEvent and writes the text
// to the listener sockets. The event stays the caller's. Returns the
// result of notify_fifo_clients.
int log_event_and_notify_fifo_clients(audit_log_context *audit_log, json_object *event,
                                      const std::string &text, int event_type);

// Start-up step: the service-root event with a fresh identifier, announced
// and queued the ordinary way. Nothing happens when no event is made.
void kova_intake_announce_root(kova_intake *intake);

// Handles one received record of `len` bytes (steps 2 to 9 of the loop).
void kova_intake_process_event(kova_intake *intake, const uint8_t *event_buf, size_t len);

// Queues a subscription-created (230) or test (231) event, by its text,
// for the one subscription named by the record's "OriginOfCondition".
void queue_special_event(const kova_resource *row, int32_t code, int32_t argument,
                         const char *em_event_json, const kova_event_text &event);

// Receives from `event_handle` for ever.
[[noreturn]] void kova_intake_loop(kova_intake *intake, int event_handle, uint8_t *event_buf);
