// The events that do not come from a table row (service root, overrun),
// the event type accessor and the Events object.
#include "platform/kovaobjs/kovaobjs.h"

#include <string>

#include "platform/kovaobjs/event_builder.h"

// No early return for a null event_id: the members object is handed over either way, and
// kova_assemble_event releases it when it refuses the event.
json_object *create_kovaroot_event(int event_type, const char *event_id) {
  kova_event_fields f;
  f.event_id = event_id;
  f.event_type = event_type;
  f.severity = "OK";
  f.origin = KOVA_SERVICE_ROOT;  // the root's URI is ""
  f.message = "The event service has started";
  f.platform_members = json_object_new_object();
  // If the allocation fails, the event is still assembled, just without this member.
  if (f.platform_members != nullptr)
    json_object_object_add(f.platform_members, "ResourceType",
                           json_object_new_string(KOVA_SERVICE_ROOT_TYPE));
  return kova_assemble_event(f);
}

json_object *create_overrun_event(int64_t subscription_id, const char *event_id) {
  const std::string id = std::to_string(subscription_id);
  kova_event_fields f;
  f.event_id = event_id;
  f.event_type = KOVA_EVENT_ALERT;
  f.severity = "Warning";
  // For subscription 7 the origin is "/rest/v1/EventService/EventSubscriptions/7", and the message
  // names the same 7.
  f.origin = std::string(KOVA_SERVICE_ROOT) + "/EventService/EventSubscriptions/" + id;
  f.message = "Events for subscription " + id + " were lost";
  f.platform_members = json_object_new_object();
  if (f.platform_members != nullptr) {
    // The identifier is stored as a 64-bit integer, so large ones are not cut to int range.
    json_object_object_add(f.platform_members, "SubscriptionId",
                           json_object_new_int64(subscription_id));
    json_object_object_add(f.platform_members, "Overrun", json_object_new_boolean(1));
  }
  return kova_assemble_event(f);
}

int get_kova_event_type_from_event(json_object *event) {
  json_object *t = nullptr;
  // The lookup leaves a borrowed pointer in t, so nothing is released here.
  if (event == nullptr || !json_object_object_get_ex(event, "EventType", &t) ||
      !json_object_is_type(t, json_type_int))
    return -1;
  return json_object_get_int(t);
}

json_object *create_kova_object(const char *name, const char *type_name) {
  if (name == nullptr || type_name == nullptr) return nullptr;
  json_object *obj = json_object_new_object();
  if (obj == nullptr) return nullptr;
  json_object_object_add(obj, "Name", json_object_new_string(name));
  json_object_object_add(obj, "Type", json_object_new_string(type_name));
  return obj;
}

// An existing member of the same name is replaced and its reference dropped, so an array pointer
// returned earlier for that name may dangle.
json_object *add_array(json_object *object, const char *name) {
  if (object == nullptr || name == nullptr || !json_object_is_type(object, json_type_object))
    return nullptr;
  json_object *array = json_object_new_array();
  if (array == nullptr) return nullptr;
  // A successful add takes over the array's only reference; a failed one does not, so it is
  // released here.
  if (json_object_object_add(object, name, array) != 0) {
    json_object_put(array);
    return nullptr;
  }
  return array;
}
