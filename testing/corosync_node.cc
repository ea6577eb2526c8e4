/*
 * Runs a one-node corosync as a child process and reports it ready once a real CPG client has
 * joined a group. start() writes the configuration, spawns the daemon, then alternates between
 * checking that the child still lives and probing CPG until 20 s have passed. pid_ links start()
 * and stop(): a positive value is a child not yet reaped, -1 means there is none. The child's
 * standard streams go to /dev/null, so error texts quote its log file instead.
 */
#include "testing/corosync_node.h"

#include <corosync/cpg.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "testing/test_util.h"

extern char **environ;

namespace test_support {
namespace {

constexpr const char *kConfig = R"(# One-node cluster for tests.
totem {
	version: 2
	cluster_name: em-test
	transport: knet
	crypto_cipher: none
	crypto_hash: none
}
nodelist {
	node {
		name: em-test
		nodeid: 1
		ring0_addr: 127.0.0.1
	}
}
logging {
	to_stderr: no
	to_syslog: no
	to_logfile: yes
	logfile: /var/log/corosync/corosync.log
	timestamp: on
}
)";

void on_probe_deliver(cpg_handle_t, const cpg_name *, uint32_t, uint32_t, void *, size_t) {}

// True once a CPG client can connect and join a group.
bool cpg_usable() {
  cpg_handle_t handle;
  cpg_callbacks_t callbacks{};
  callbacks.cpg_deliver_fn = on_probe_deliver;
  if (cpg_initialize(&handle, &callbacks) != CS_OK) return false;
  cpg_name group{};
  const char name[] = "em-test-probe";
  // The length leaves out the terminating null: sizeof name is 14, the group name is 13 bytes.
  group.length = sizeof name - 1;
  std::memcpy(group.value, name, group.length);
  bool joined = cpg_join(handle, &group) == CS_OK;
  if (joined) cpg_leave(handle, &group);
  cpg_finalize(handle);
  return joined;
}

bool exited(pid_t pid) {
  int status;
  // WNOHANG makes this a poll: waitpid gives 0 while the child runs and its pid once it has ended.
  // That success also reaps the child, so the pid must not be signalled or waited for afterwards.
  return waitpid(pid, &status, WNOHANG) == pid;
}

std::string log_tail() {
  std::string text = test_util::read_file(CorosyncNode::kLogPath);
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text;
}

// The host's corosync, or on a cross build the target's corosync that the
// build unpacked (EM_COROSYNC_ROOT), under the emulator: a CPG client
// reaches only a corosync of its own architecture.
std::vector<std::string> command() {
  const char *root = std::getenv("EM_COROSYNC_ROOT");
  const char *multiarch = std::getenv("EM_TARGET_MULTIARCH");
  // An empty variable counts as unset.
  if (root == nullptr || *root == '\0') return {"corosync"};
  return {test_util::emulator(), "-E",
          std::string("LD_LIBRARY_PATH=") + root + "/usr/lib/" + (multiarch ? multiarch : ""),
          std::string(root) + "/usr/sbin/corosync"};
}

}  // namespace

CorosyncNode::~CorosyncNode() {
  stop();
}

bool CorosyncNode::start(std::string *error) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(kConfigPath).parent_path(), ec);
  test_util::write_file(kConfigPath, kConfig);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = command();
  args.insert(args.end(), {"-f", "-c", kConfigPath});
  // Taken after the insert, because growing args could move the strings these pointers refer to.
  std::vector<char *> argv = test_util::c_argv(args);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = std::string("cannot start corosync: ") + std::strerror(rc);
    return false;
  }
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before the probe, so that a daemon that dies early ends the wait at once. The child
    // is reaped by then; pid_ goes back to -1 so that stop() cannot signal a reused pid.
    if (exited(pid_)) {
      pid_ = -1;
      *error = "corosync ended during start-up; log:\n" + log_tail();
      return false;
    }
    if (cpg_usable()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  *error = "corosync did not offer CPG within 20 s; log:\n" + log_tail();
  return false;
}

void CorosyncNode::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A true result has already reaped the child, so the blocking waitpid below belongs to the
  // SIGKILL path alone.
  bool gone = test_util::wait_for([&] { return exited(pid_); }, std::chrono::seconds(10));
  if (!gone) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

}  // namespace test_support
