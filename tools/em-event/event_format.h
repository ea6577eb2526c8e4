// Readable text for one event-bus event, as `em-event listen` prints it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace em_event_tool {

// Describes the event with bus code `code` and record bytes `rec[0..len)`
// (`rec` may be null when len is 0). The first line is
// "<code> len=<len> <kind> ..." with the decoded fields:
//   - class 0x40 (platform events): the em_event words and its JSON text;
//   - code 0x80000702 with a 1036-byte record: the replication fault record;
//   - anything else, or a record too short for its kind: "raw", followed by
//     a hex dump of at most kMaxDumpBytes bytes on indented lines.
// Bytes that are not printable ASCII are shown as \xNN. Every line ends in
// '\n'. Reads only rec[0..len).
std::string describe_event(uint32_t code, const void *rec, size_t len);

inline constexpr size_t kMaxDumpBytes = 512;

}  // namespace em_event_tool
