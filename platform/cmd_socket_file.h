// The file of a command socket: "<run dir>/cmd-<id>.sock", its mode, owner
// and group, and the replacement of a stale one. See docs/command-sockets.md.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/cmd_io.h"
#include "platform/unique_fd.h"

namespace cmd_socket_file {

struct SocketFile {
  em_platform::UniqueFd fd;  // listening, non-blocking, close-on-exec
  std::string path;
  dev_t dev = 0;  // identity of the file bound, so that removing it never
  ino_t ino = 0;  // takes a successor's file
  bool has_group = false;  // em.conf's cmd_group named an existing group
  gid_t group = 0;
};

// Creates the run folder (0755) when missing, replaces a stale socket file
// of a dead server, reads "cmd_group" from em.conf, and binds and listens on
// the socket: mode 0600 owner root, or 0660 with the group. Returns 0, or an
// errno value (EADDRINUSE: a live server has the id; EEXIST: something
// that is not a socket is in the way); the reason is logged.
int create(int server_id, SocketFile *out);

// Removes the socket file if it is still the one `sock` bound.
void remove(const SocketFile &sock);

}  // namespace cmd_socket_file
