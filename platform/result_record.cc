// Filling result records from end flags (how the flags map to the record's
// bytes is documented in docs/platform.md).
#include "platform/result_record.h"

#include <cstdio>
#include <cstring>

namespace {

// Flags that make a record an error.
constexpr uint32_t kErrorFlags = RESULT_LOCAL_ERROR | RESULT_SYNC_ERROR | RESULT_FILE_ERROR;

// The operation took effect on this EM unless a local operation failed, or
// a request was refused before an exchange started (END_NO_EXCHANGE with an
// error, e.g. 0x2C: nothing happened anywhere).
bool local_ok_for(uint32_t flags) {
  if (flags & RESULT_LOCAL_ERROR) return false;
  if ((flags & END_NO_EXCHANGE) && (flags & kErrorFlags)) return false;
  return true;
}

}  // namespace

extern "C" void storage_cfg_set_result_v(result_record *rec, uint32_t flags, const char *format,
                                         va_list args) {
  if (rec == nullptr) return;
  // Format first: the arguments may point into the record itself.
  char reason[kResultReasonSize] = "";
  if (format != nullptr && std::vsnprintf(reason, sizeof reason, format, args) < 0) {
    reason[0] = '\0';
  }
  const bool failed = (flags & kErrorFlags) != 0;
  std::memset(rec, 0, sizeof *rec);
  rec->success = failed ? 0 : 1;
  rec->failed = failed ? 1 : 0;
  rec->expected = (flags & RESULT_EXPECTED) ? 1 : 0;
  rec->local_ok = local_ok_for(flags) ? 1 : 0;
  rec->remote_ok = flags == 0 ? 1 : 0;
  rec->peer_present = 0;
  std::memcpy(rec->reason, reason, sizeof reason);
}

extern "C" void storage_cfg_set_result(result_record *rec, uint32_t flags, const char *format,
                                       ...) {
  va_list args;
  va_start(args, format);
  storage_cfg_set_result_v(rec, flags, format, args);
  va_end(args);
}
