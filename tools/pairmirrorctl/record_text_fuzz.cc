// Fuzzes the decoding and printing of a reply's result record.
#include <cstddef>
#include <cstdint>

#include "tools/pairmirrorctl/record_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pairmirrorctl::Record r;
  if (pairmirrorctl::decode_record(data, size, &r)) {
    (void)pairmirrorctl::format_record_text(r);
    (void)pairmirrorctl::format_record_json(r);
  }
  return 0;
}
