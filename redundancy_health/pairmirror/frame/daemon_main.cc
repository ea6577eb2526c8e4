/*
 * Runs the daemon from its arguments to its exit status. pairmirror_main either calls daemon_main
 * directly, for "-x", or passes it to daemon_create. daemon_main prepares the shared g_context,
 * creates the command server and both threads, and starts the server last, so that it begins work
 * with the context and threads in place. The main thread then polls the exit flag and takes things
 * down in order: server first, then the threads.
 */
#include "redundancy_health/pairmirror/frame/daemon_main.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/cmd_server.h"
#include "platform/daemon.h"
#include "platform/dbg.h"
#include "platform/threads.h"
#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/cleanup_thread.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/dispatch.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "redundancy_health/pairmirror/frame/sync_thread.h"

bool g_foreground = false;
int g_cmd_server_id = kDefaultCmdServerId;

namespace {

pthread_t cpg_pthread_sync;
pthread_t cleanup_pthread;

}  // namespace

command_line parse_command_line(int argc, char **argv) {
  command_line cl;
  if (argc >= 2 && std::strcmp(argv[1], "-x") == 0) {
    cl.foreground = true;
    if (argc >= 3) {
      cl.has_server_id = true;
      // Text without digits gives 0 and still counts as an id: "-x abc" replaces the default 2006
      // with 0.
      cl.server_id = static_cast<int>(std::strtoll(argv[2], nullptr, 10));
    }
  }
  return cl;
}

int pairmirror_main(int argc, char **argv) {
  command_line cl = parse_command_line(argc, argv);
  if (!cl.foreground) return daemon_create(kDaemonIdentity, daemon_main, argc, argv);
  if (cl.has_server_id) g_cmd_server_id = cl.server_id;
  g_foreground = true;
  debug_log_set_identity(kDaemonIdentity);
  debug_log_to_stdout(1);
  return daemon_main(argc, argv);
}

int daemon_main(int, char **) {
  daemon_log(6, false, "Starting pairmirror");
  keep_entry_heap();
  init_context(&g_context);

  cmd_server *server = cmd_server_create(g_cmd_server_id, on_rpc_notification);
  if (server == nullptr) {
    // Without its command socket the daemon cannot be reached or stopped.
    daemon_log(3, false, "Could not create command server %d: %s", g_cmd_server_id,
               std::strerror(errno));
    return 1;
  }

  g_context.rpc_fd = eventfd(0, 0);
  EM_CHECK_NONNEG(g_context.rpc_fd);
  EM_CHECK_ZERO(
      Create_Thread(&cpg_pthread_sync, nullptr, sync_thread_fn, &g_context, "sync_thread"));
  EM_CHECK_ZERO(
      Create_Thread(&cleanup_pthread, nullptr, cleanup_thread_fn, nullptr, "cleanup_thread"));
  if (!g_foreground) daemon_signal_daemonize_complete();
  EM_CHECK_ZERO(cmd_server_start(server));

  // The flag is tested after the sleep, so an exit request is noticed up to about a second late.
  do {
    sleep(1);
  } while (!get_exit_daemon());

  daemon_log(4, false, "pairmirror clean shutdown requested");
  // The thread handle is fetched while the server still exists, and the server is destroyed only
  // after the join, because its thread may use it until then.
  pthread_t server_thread = cmd_server_thread(server);
  cmd_server_shutdown(server);
  EM_CHECK_ZERO(pthread_join(server_thread, nullptr));
  cmd_server_destroy(server);
  EM_CHECK_ZERO(pthread_join(cpg_pthread_sync, nullptr));
  EM_CHECK_ZERO(pthread_join(cleanup_pthread, nullptr));
  release_flight_recorder();
  daemon_log(6, false, "Exiting pairmirror");
  return 0;
}
