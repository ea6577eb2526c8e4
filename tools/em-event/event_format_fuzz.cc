// Any bus datagram (a code, then the record) must decode without reading
// outside the record.
#include <cstddef>
#include <cstdint>

#include "platform/le_bytes.h"
#include "tools/em-event/event_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  (void)em_event_tool::describe_event(le::get_u32(data), data + 4, size - 4);
  return 0;
}
