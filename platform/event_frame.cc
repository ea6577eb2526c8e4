/*
 * Splits a received datagram into code and record without copying, so the view lasts only as long
 * as the caller's buffer.
 */
#include "platform/event_frame.h"

#include <errno.h>

int event_frame_decode(const uint8_t *dgram, size_t n, event_frame_view *out) {
  if (dgram == nullptr || out == nullptr || n < kEventFrameHeaderSize || n > kEventFrameMax) {
    errno = EMSGSIZE;
    return -1;
  }
  out->code = le::get_u32(dgram);
  out->record = dgram + kEventFrameHeaderSize;
  out->record_len = n - kEventFrameHeaderSize;
  return 0;
}
