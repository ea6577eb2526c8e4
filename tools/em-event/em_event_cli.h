// The em-event command line: put an event on this EM's bus, or print the
// events that arrive on it.
//
//   em-event send [--code 0xHEX] [--category N] [--code-in-cat N]
//                 [--component N] [--instance N] [--argument N] [--json TEXT]
//   em-event send [--code 0xHEX] --raw-file FILE
//   em-event listen [--mask 0xHEX] [--count N] [--timeout S] [--name NAME]
#pragma once

namespace em_event_tool {

// Runs the tool; returns the process exit status: 0 success, 1 failure
// (send failed, or listen timed out before --count events), 2 bad usage.
// Messages go to stderr, events to stdout (flushed after each one).
int em_event_main(int argc, char **argv);

// The usage text, ending with a newline.
const char *usage_text();

}  // namespace em_event_tool
