// pairmirror: keeps the replicated areas of the two EMs consistent.
#include "platform/program_info.h"
#include "redundancy_health/pairmirror/frame/daemon_main.h"

namespace {

// Repeats values that are set elsewhere, such as the server id 2006, so a change there must be
// made here too.
constexpr const char *kUsage =
    "usage: pairmirror [-x [ID]]\n"
    "Keeps the replicated areas of this EM and its mate consistent over the\n"
    "corosync group \"em-sync\".\n"
    "  (no argument)  run as a daemon; the command returns once it serves\n"
    "                 its command socket (server id 2006)\n"
    "  -x [ID]        stay in the foreground with the debug output also on\n"
    "                 standard output; ID replaces the command-server id\n"
    "  --help, --version\n"
    "Environment: CLEANUP_INITIAL_DELAY, CLEANUP_PERIODIC_DELAY (minutes before\n"
    "the first and between later runs of /usr/bin/clean_up_temp_files.py).\n"
    "Stop it with: pairmirrorctl diag exit\n";

}  // namespace

int main(int argc, char **argv) {
  // A result of 0 or more is the exit status of an option handled here, such as --version; a
  // negative one lets the daemon start.
  if (int rc = program_info_option(argc, argv, "pairmirror", kUsage); rc >= 0) return rc;
  return pairmirror_main(argc, argv);
}
