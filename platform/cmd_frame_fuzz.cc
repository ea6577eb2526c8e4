// Fuzzes the request and reply frame parser with arbitrary received bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "platform/cmd_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (auto parse : {cmd_frame::parse_request, cmd_frame::parse_reply}) {
    cmd_frame::Frame f;
    cmd_frame::Parse r = parse(data, size, &f);
    if (r == cmd_frame::Parse::kComplete) {
      // The payload lies inside the input and within the limit.
      if (f.length > cmd_frame::kMaxPayload || f.payload != data + cmd_frame::kHeaderSize ||
          cmd_frame::kHeaderSize + f.length > size)
        std::abort();
      volatile uint8_t sink = 0;
      for (uint32_t i = 0; i < f.length; ++i) sink = sink ^ f.payload[i];
      (void)sink;
    } else if (r == cmd_frame::Parse::kNeedMore && size >= cmd_frame::kHeaderSize &&
               f.length > cmd_frame::kMaxPayload) {
      std::abort();
    }
  }
  return 0;
}
