/*
 * Gives the calling process its own mount and network namespaces, so tests can use fixed system
 * paths and loopback ports without touching the host's. enter() has to finish before anything
 * opens those paths, and a failed namespace, mount or loopback step ends the process with status
 * 2.
 */
#include "testing/em_sandbox.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/paths.h"

namespace em_sandbox {
namespace {

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "test sandbox: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

void loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) die("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first, so that setting the two bits keeps the others.
  if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) die("SIOCGIFFLAGS lo");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) die("SIOCSIFFLAGS lo");
  close(s);
}

}  // namespace

void enter() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "test sandbox: these tests must run as root\n");
    std::exit(2);
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) die("unshare");
  // Without private propagation, the tmpfs mounts below could spread back to the host's mount
  // namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");
  // Our copies of the host's network-namespace mounts would keep those
  // namespaces alive until this test ends.
  umount2("/run/netns", MNT_DETACH);
  for (const char *dir : kPrivateDirs) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) die(dir);
  }
  chmod("/tmp", 01777);
  chmod("/dev/shm", 01777);
  loopback_up();
}

void clear_debug_log() {
  // A log that does not exist yet is already empty.
  if (truncate(em_paths::kDebugLog, 0) != 0 && errno != ENOENT) die("empty the debug log");
}

}  // namespace em_sandbox
