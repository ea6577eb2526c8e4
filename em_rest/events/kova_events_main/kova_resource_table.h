// The resource and event type table: the resources of the EM's REST
// interface, the platform event (component type, category, code) that
// signals a change of each, and the object-library function that builds its
// JSON event. Constant data, fixed at build time; read by the event intake.
#pragma once

#include <cstdint>

#include "platform/kovaobjs/kovaobjs.h"

// The request-processing columns (6 to 13) belong to the REST interface's
// request processing; kova_events never reads or calls them, and this build
// leaves them null.
using kova_handler_fn = void (*)(void);

// One row: sixteen fields of one machine word each, in this order.
struct kova_resource {
  const char *uri;                   // below the service root; "" for the root;
                                     // a trailing "/" stands for the instances
  int32_t component_type;            // enclosure component type
  int32_t event_category;            // event category
  int32_t event_code;                // event code
  kova_create_event_fn create_event; // builds the JSON event, or null
  kova_handler_fn get_handler;       // REST handlers: null in this build
  kova_handler_fn post_handler;
  kova_handler_fn put_handler;
  kova_handler_fn patch_handler;
  kova_handler_fn delete_handler;
  kova_handler_fn prologue;          // access control before a request: null here
  kova_handler_fn epilogue;          // after a request: null here
  kova_handler_fn descriptor;        // resource descriptor: null here
  const char *type_name;             // e.g. "Collection.2.0.0", or null
  const char *member_type_name;      // a collection's member type, or null
  int32_t instance_count;            // instances in an enclosure, 0 if none apply
};

inline constexpr int kKovaResourceRows = 114;

// The 114 rows in table order, then nullptr. Order matters: lookups take
// the first row whose three numbers match.
extern const kova_resource *const kova_resource_table[kKovaResourceRows + 1];

// The first row whose component_type, event_category and event_code equal
// the arguments, or nullptr. Thread-safe (constant data).
const kova_resource *find_kova_resource(int32_t component_type, int32_t category, int32_t code);
