// em-event: see em_event_cli.h and docs/em-sim.md.
#include "tools/em-event/em_event_cli.h"

int main(int argc, char **argv) {
  return em_event_tool::em_event_main(argc, argv);
}
