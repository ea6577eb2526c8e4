// pairmirror's command line, start-up and shutdown.
#pragma once

inline constexpr const char *kDaemonIdentity = "PAIR_MIRR";
inline constexpr int kDefaultCmdServerId = 2006;

// True when started with "-x" (stay in the foreground).
extern bool g_foreground;
// The command-server id; "-x N" replaces the default.
extern int g_cmd_server_id;

struct command_line {
  bool foreground = false;     // first argument exactly "-x"
  bool has_server_id = false;  // a second argument followed "-x"
  int server_id = 0;           // that argument as a signed decimal number
};

// Pure: reads argv as the daemon does (no validation of the id).
command_line parse_command_line(int argc, char **argv);

// The program: applies the command line, then runs daemon_main in the
// foreground or through daemon_create. Returns the exit status.
int pairmirror_main(int argc, char **argv);

// Runs the whole daemon on the main thread: start-up, a one-second poll of
// the exit flag, shutdown. Returns 0 after a clean shutdown.
int daemon_main(int argc, char **argv);
