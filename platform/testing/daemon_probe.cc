// Test program for daemon_create: "daemon_probe MODE".
//   ok     signals start-up, then runs until the file <run dir>/probe-stop
//          appears (at most 30 s) and exits 0
//   fail3  exits with 3 before signalling
//   kill   dies of SIGKILL before signalling
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "platform/daemon.h"
#include "platform/paths.h"

namespace {

int probe_main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "ok";
  if (std::strcmp(mode, "fail3") == 0) return 3;
  if (std::strcmp(mode, "kill") == 0) std::raise(SIGKILL);
  daemon_signal_daemonize_complete();
  const std::string stop = std::string(em_paths::kRunDir) + "/probe-stop";
  for (int i = 0; i < 1500 && access(stop.c_str(), F_OK) != 0; i++) usleep(20000);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  return daemon_create("PROBE", probe_main, argc, argv);
}
