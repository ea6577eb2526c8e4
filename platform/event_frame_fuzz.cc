// libFuzzer target: event-bus datagram decoding.
#include <cstring>
#include <vector>

#include "platform/event_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly `size` bytes, so any read beyond it is caught.
  std::vector<uint8_t> dgram(data, data + size);
  event_frame_view v{};
  if (event_frame_decode(dgram.data(), dgram.size(), &v) == 0) {
    if (v.record_len + kEventFrameHeaderSize != size) __builtin_trap();
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < v.record_len; i++) sink = sink ^ v.record[i];
    (void)sink;
    event_frame_header h = event_frame_encode(v.code);
    if (std::memcmp(h.code, dgram.data(), sizeof h.code) != 0) __builtin_trap();
  }
  return 0;
}
