// kova_events: the event service of the EM's REST interface.
#include "em_rest/events/kova_events_main/kova_events_daemon_main.h"
#include "platform/daemon.h"

int main(int argc, char **argv) {
  return daemon_create("kova_events_d", kova_events_daemon_entry, argc, argv);
}
