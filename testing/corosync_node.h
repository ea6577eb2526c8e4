// A one-node corosync cluster for tests that run inside the test sandbox
// (em_sandbox::enter: private /run, /dev/shm, /var/lib/corosync and
// /var/log/corosync, loopback up). CPG clients of the test process then
// meet in it, e.g. two pairmirror instances with different command ids.
#pragma once

#include <sys/types.h>

#include <string>

namespace test_support {

class CorosyncNode {
 public:
  // Configuration and log files inside the sandbox.
  static constexpr const char *kConfigPath = "/run/corosync-test/corosync.conf";
  static constexpr const char *kLogPath = "/var/log/corosync/corosync.log";

  CorosyncNode() = default;
  CorosyncNode(const CorosyncNode &) = delete;
  CorosyncNode &operator=(const CorosyncNode &) = delete;
  // Stops corosync when it still runs.
  ~CorosyncNode();

  // Writes a one-node configuration (knet on 127.0.0.1, node id 1), starts
  // `corosync -f` and blocks until a CPG client can join a group (at most
  // about 20 s). Returns false with a reason (and the log's tail) in *error
  // when corosync did not come up; it is then stopped again. Call once,
  // from one thread, before any CPG client starts.
  bool start(std::string *error);

  // SIGTERM, then SIGKILL after 10 s; waits for the process. Idempotent.
  void stop();

  // Pid of the running corosync, or -1.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace test_support
