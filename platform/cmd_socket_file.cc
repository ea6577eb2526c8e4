/*
 * Publishes a command server's listening Unix socket under its well-known path and takes it away
 * again. create makes the run folder, clears a dead server's leftover, looks up the group and
 * binds, in that order, because binding refuses to replace an existing path and needs the group to
 * set owner and mode. Failures travel up as errno values, with 0 for success. The device and inode
 * stored in SocketFile at the end of binding are what remove later compares.
 */
#include "platform/cmd_socket_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/dbg.h"
#include "platform/em_config.h"
#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

#define CMD_LOG(level, ...) DbgOutput("platform/cmd_server", __LINE__, __func__, level, __VA_ARGS__)

namespace cmd_socket_file {

using em_platform::UniqueFd;

namespace {

// Looks at a socket file left at `path`. Returns 0 when the path is free
// (a stale socket of a dead server is removed), else an errno value.
int clear_stale_socket(int id, const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link at the path counts as a non-socket and yields
  // EEXIST.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISSOCK(st.st_mode)) {
    CMD_LOG(3, "command server %d: %s exists and is not a socket", id, path.c_str());
    return EEXIST;
  }
  UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return errno;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // EAGAIN from a non-blocking connect means the listener's backlog is full, so a server is alive
  // there.
  if (connect(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 || errno == EAGAIN) {
    CMD_LOG(3, "command server %d: %s is in use by a running server", id, path.c_str());
    return EADDRINUSE;
  }
  // Only a refused connection proves that nobody listens; ENOENT means the file vanished since the
  // lstat, so the path is free.
  if (errno != ECONNREFUSED) return errno == ENOENT ? 0 : errno;
  CMD_LOG(6, "command server %d: replacing stale socket %s", id, path.c_str());
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

bool resolve_group(int id, gid_t *gid) {
  std::string name = em_config_value("cmd_group", "");
  if (name.empty()) return false;
  group grp;
  group *found = nullptr;
  std::vector<char> buf(4096);
  int rc;
  // The buffer doubles from 4096 bytes up to 1 MiB; if even that is too small, ERANGE ends the
  // loop and is logged below.
  while ((rc = getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0 || found == nullptr) {
    CMD_LOG(4, "command server %d: cmd_group '%s' is not a group (%s); the socket stays root-only",
            id, name.c_str(), rc ? std::strerror(rc) : "not found");
    return false;
  }
  *gid = grp.gr_gid;
  return true;
}

// Binds and listens on sock->path. The socket is bound inside a fresh 0700
// folder, given its mode and group there and then moved into place, so the
// file is never reachable with a wider mode (and no process-wide umask is
// touched). Returns 0 or an errno value.
int bind_socket(int id, SocketFile *sock) {
  sock->fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock->fd.valid()) return errno;
  // The folder sits in the run folder so that the later rename stays within one file system.
  std::string dir = std::string(em_paths::kRunDir) + "/.cmd-" + std::to_string(id) + ".XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return errno;
  std::string tmp = dir + "/s";
  int rc = 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the closing NUL: with a 108-byte sun_path, 107 characters fit and 108
  // do not.
  if (sock->path.size() >= sizeof addr.sun_path || tmp.size() >= sizeof addr.sun_path) {
    rc = ENAMETOOLONG;
  } else {
    std::memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
    // Listening comes before the rename, so a probe of the final path never finds this socket
    // refusing connections and takes it for stale. If another server claimed the name meanwhile,
    // the rename fails and EADDRINUSE is returned.
    if (bind(sock->fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        (sock->has_group ? chown(tmp.c_str(), 0, sock->group) : 0) != 0 ||
        chmod(tmp.c_str(), sock->has_group ? 0660 : 0600) != 0 ||
        listen(sock->fd.get(), SOMAXCONN) != 0)
      rc = errno;
    else if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, sock->path.c_str(), RENAME_NOREPLACE) != 0)
      rc = errno == EEXIST ? EADDRINUSE : errno;
  }
  if (rc != 0) unlink(tmp.c_str());
  rmdir(dir.c_str());
  if (rc != 0) return rc;
  struct stat st;
  if (stat(sock->path.c_str(), &st) != 0) return errno;
  sock->dev = st.st_dev;
  sock->ino = st.st_ino;
  return 0;
}

}  // namespace

int create(int server_id, SocketFile *out) {
  out->path = cmd_io::socket_path(server_id);
  if (em_platform::make_dirs(em_paths::kRunDir, 0755) != 0) {
    int err = errno;
    CMD_LOG(3, "command server %d: cannot create %s: %s", server_id, em_paths::kRunDir, std::strerror(err));
    return err;
  }
  int rc = clear_stale_socket(server_id, out->path);
  if (rc != 0) return rc;
  out->has_group = resolve_group(server_id, &out->group);
  rc = bind_socket(server_id, out);
  if (rc != 0) return rc;
  CMD_LOG(6, "command server %d listening on %s (mode %s)", server_id, out->path.c_str(),
          out->has_group ? "0660 with group" : "0600");
  return 0;
}

void remove(const SocketFile &sock) {
  struct stat st;
  if (lstat(sock.path.c_str(), &st) == 0 && st.st_dev == sock.dev && st.st_ino == sock.ino)
    unlink(sock.path.c_str());
}

}  // namespace cmd_socket_file
