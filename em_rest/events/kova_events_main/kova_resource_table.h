// The resource and event type table: the resources of the EM's REST
// interface, the platform event (component type, category, code) that
// signals a change of each, and the object-library function that builds its
// JSON event. Constant data, fixed at build time; read by the event intake.
#pragma once

#include <cstdint>

#include "platform/kovaobjs/kovaobjs.h"  // the row type kova_resource

inline constexpr int kKovaResourceRows = 114;

// The 114 rows in table order, then nullptr. Order matters: lookups take
// the first row whose three numbers match.
extern const kova_resource *const kova_resource_table[kKovaResourceRows + 1];

// The first row whose component_type, event_category and event_code equal
// the arguments, or nullptr. Thread-safe (constant data).
const kova_resource *find_kova_resource(int32_t component_type, int32_t category, int32_t code);
