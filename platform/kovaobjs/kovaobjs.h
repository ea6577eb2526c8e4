// The event object library of the REST interface: builds the JSON events of
// kova_events (json-c objects), the Events object that carries them to a
// subscriber, and the JSON helpers the daemon uses. The event form, the
// event types and how an em_event record is read are in docs/events.md.
//
// Every function here is thread-safe (no shared state). Objects returned as
// "new" belong to the caller, who releases them with json_object_free.
#pragma once

#include <json-c/json.h>

#include <cstdint>

struct kova_resource;

// Event types, as subscriptions list them.
inline constexpr int KOVA_EVENT_STATUS_CHANGE = 0;
inline constexpr int KOVA_EVENT_RESOURCE_UPDATED = 1;
inline constexpr int KOVA_EVENT_RESOURCE_ADDED = 2;
inline constexpr int KOVA_EVENT_RESOURCE_REMOVED = 3;
inline constexpr int KOVA_EVENT_ALERT = 4;  // what "alerts." listeners receive

// Base of every OriginOfCondition: the REST interface's service root.
inline constexpr const char *KOVA_SERVICE_ROOT = "/rest/v1";

// The create-event function of a table row: builds the event for `row` from
// the received em_event record (`len` bytes at `em_event`, never read past
// `len`) with the identifier text `event_id`. Returns a new event, or
// nullptr when no event can be made (record shorter than its 20-byte header,
// no instance for a row whose URI ends in "/", null arguments).
using kova_create_event_fn = json_object *(*)(const kova_resource *row, const void *em_event,
                                              uint32_t len, const char *event_id);

// The request-processing columns (6 to 13) of a row belong to the REST
// interface's request processing; kova_events never reads or calls them, and
// its table leaves them null.
using kova_handler_fn = void (*)(void);

// One row of a resource and event type table (kova_events holds its table in
// em_rest/events/kova_events_main/kova_resource_table.h): sixteen fields of
// one machine word each, in this order. Constant data.
struct kova_resource {
  const char *uri;                    // below the service root; "" for the root;
                                      // a trailing "/" stands for the instances
  int32_t component_type;             // enclosure component type
  int32_t event_category;             // event category
  int32_t event_code;                 // event code
  kova_create_event_fn create_event;  // builds the JSON event, or null
  kova_handler_fn get_handler;        // REST handlers: null in this build
  kova_handler_fn post_handler;
  kova_handler_fn put_handler;
  kova_handler_fn patch_handler;
  kova_handler_fn delete_handler;
  kova_handler_fn prologue;      // access control before a request: null here
  kova_handler_fn epilogue;      // after a request: null here
  kova_handler_fn descriptor;    // resource descriptor: null here
  const char *type_name;         // e.g. "Collection.2.0.0", or null
  const char *member_type_name;  // a collection's member type, or null
  int32_t instance_count;        // instances in an enclosure, 0 if none apply
};

// The type name of the service root (the table's first row, URI "").
inline constexpr const char *KOVA_SERVICE_ROOT_TYPE = "ServiceRoot.2.0.0";

// The 43 create-event functions of the table (create_manager_event serves
// two rows). All follow kova_create_event_fn.
json_object *create_chassis_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_power_metrics_event(const kova_resource *, const void *, uint32_t,
                                        const char *);
json_object *create_thermal_metrics_event(const kova_resource *, const void *, uint32_t,
                                          const char *);
json_object *create_blade_bay_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_blade_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_manager_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_blade_port_map_event(const kova_resource *, const void *, uint32_t,
                                         const char *);
json_object *create_ci_manager_bay_event(const kova_resource *, const void *, uint32_t,
                                         const char *);
json_object *create_ci_manager_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_enclosure_manager_bay_event(const kova_resource *, const void *, uint32_t,
                                                const char *);
json_object *create_enclosure_manager_event(const kova_resource *, const void *, uint32_t,
                                            const char *);
json_object *create_em_switch_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_em_switch_port_event(const kova_resource *, const void *, uint32_t,
                                         const char *);
json_object *create_em_nic_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_fan_bay_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_fan_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_interconnect_bay_event(const kova_resource *, const void *, uint32_t,
                                           const char *);
json_object *create_interconnect_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_interconnect_port_map_event(const kova_resource *, const void *, uint32_t,
                                                const char *);
json_object *create_power_alloc_collection_event(const kova_resource *, const void *, uint32_t,
                                                 const char *);
json_object *create_power_alloc_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_power_supply_bay_event(const kova_resource *, const void *, uint32_t,
                                           const char *);
json_object *create_power_supply_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_PSInterposer_bay_event(const kova_resource *, const void *, uint32_t,
                                           const char *);
json_object *create_PSInterposer_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_front_panel_bay_event(const kova_resource *, const void *, uint32_t,
                                          const char *);
json_object *create_front_panel_event(const kova_resource *, const void *, uint32_t, const char *);
// Row 66 (7/200/230): a subscription was created. Event type 2; its
// OriginOfCondition is the new subscription when em_event_json names it.
json_object *create_subscription_created_event(const kova_resource *, const void *, uint32_t,
                                               const char *);
// Row 67 (7/200/231): a test event for one subscription. Its event type is
// the record's `argument`.
json_object *create_test_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_updateservice_event(const kova_resource *, const void *, uint32_t,
                                        const char *);
json_object *create_account_service_event(const kova_resource *, const void *, uint32_t,
                                          const char *);
json_object *create_sessions_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_session_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_maintenance_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_ssh_settings_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_tls_settings_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_ssh_hostkey_ecdsa_event(const kova_resource *, const void *, uint32_t,
                                            const char *);
json_object *create_ssh_hostkey_ed25519_event(const kova_resource *, const void *, uint32_t,
                                              const char *);
json_object *create_ssh_hostkey_rsa_event(const kova_resource *, const void *, uint32_t,
                                          const char *);
json_object *create_tls_cert_ecdsa_event(const kova_resource *, const void *, uint32_t,
                                         const char *);
json_object *create_tls_cert_rsa_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_login_banner_event(const kova_resource *, const void *, uint32_t, const char *);
json_object *create_service_events_event(const kova_resource *, const void *, uint32_t,
                                         const char *);

// The service-root event, announced once at start-up; `event_type` is the
// type it carries (kova_events passes 1, resource updated). New event, or
// nullptr for a null identifier.
json_object *create_kovaroot_event(int event_type, const char *event_id);

// The overrun event of subscription `subscription_id`: type 4 (alert),
// severity "Warning", telling the subscriber that events were lost. New
// event, or nullptr for a null identifier.
json_object *create_overrun_event(int64_t subscription_id, const char *event_id);

// The "EventType" of an event made here; -1 when `event` is null or has no
// integer "EventType".
int get_kova_event_type_from_event(json_object *event);

// A new object {"Name": name, "Type": type_name}; kova_events
// makes the Events object with ("Events", "ZelEmEvents.2.0.0"). nullptr for
// null arguments.
json_object *create_kova_object(const char *name, const char *type_name);
// Adds a new empty array as member `name` of `object` and returns it; the
// array belongs to the object. nullptr for null arguments or a non-object.
json_object *add_array(json_object *object, const char *name);

// Parses `text` as one JSON value (surrounding white space allowed, nothing
// else after it). New value, or nullptr when the text is not JSON or is
// null.
json_object *str_to_json_log(const char *text);

// Stores in *value the text of the string member `name` of `object`; the
// text belongs to the object. `flags` must be 0. Returns 0, or -1 (and
// *value untouched) when there is no such string member or an argument is
// null or not an object.
int get_string_value(json_object *object, const char *name, int flags, const char **value);

// Converts the decimal subscription identifier `text` (digits only, no sign
// or spaces, within int64) to *id. Returns 0, or -1 with *id untouched.
int string_to_subscription_id(const char *text, int64_t *id);

// A deep copy of `object`, owned by the caller; nullptr for null or when
// copying fails.
json_object *json_object_dup(json_object *object);
// Drops one reference; the object and its members are released at the last
// one. Null is ignored.
void json_object_free(json_object *object);
