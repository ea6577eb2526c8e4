/*
 * Tests a destination's first eight characters, ignoring case; what follows them is not examined.
 */
#include "em_rest/events/kovaEventSubsystem/destination_check.h"

#include <strings.h>

bool kova_destination_ok(const char *destination) {
  static constexpr char kPrefix[] = "https://";
  return destination != nullptr && strncasecmp(destination, kPrefix, sizeof kPrefix - 1) == 0;
}
