// kova_events: the event service of the EM's REST interface.
#include "em_rest/events/kova_events_main/kova_events_daemon_main.h"
#include "platform/daemon.h"
#include "platform/program_info.h"

namespace {

// Answers the information options directly and otherwise hands the entry function and the
// arguments to daemon_create, whose result becomes the exit status.
constexpr const char *kUsage =
    "usage: kova_events\n"
    "Runs the event service of the EM's REST interface as a daemon: platform\n"
    "events become REST events, delivered over HTTPS to the subscriptions that\n"
    "kova-subscriptions manages (command socket 2203). The command returns once\n"
    "the daemon has started.\n"
    "  --help, --version\n";

}  // namespace

int main(int argc, char **argv) {
  // A negative result means startup goes on; zero or more is already the exit status.
  if (int rc = program_info_option(argc, argv, "kova_events", kUsage); rc >= 0) return rc;
  return daemon_create("kova_events_d", kova_events_daemon_entry, argc, argv);
}
