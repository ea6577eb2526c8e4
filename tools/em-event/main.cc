// em-event: see em_event_cli.h and docs/em-sim.md.
#include "platform/program_info.h"
#include "tools/em-event/em_event_cli.h"

// A result of 0 or more from program_info_option ends the program; a negative one continues to
// em_event_main.
int main(int argc, char **argv) {
  const char *usage = em_event_tool::usage_text();
  if (int rc = program_info_option(argc, argv, "em-event", usage); rc >= 0) return rc;
  return em_event_tool::em_event_main(argc, argv);
}
