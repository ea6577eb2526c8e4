// Command-socket server: one Unix-domain stream socket per server id in the
// platform's run folder ("cmd-<id>.sock"), framing in cmd_frame.h.
#pragma once

#include <pthread.h>

#include <cstdint>

extern "C" {
// The reply of one command. The callback fills payload/payload_len, either
// through cmd_rsp_attach_payload or by handing over a malloc'd buffer
// directly; the server frees `payload` after sending it.
struct cmd_rsp {
  void *payload;
  uint32_t payload_len;
};

// Runs on a connection thread of the server, possibly on many at once, and
// may block without limit. `msg` (size bytes, never NULL, followed by a NUL
// byte that `size` does not count) is valid during the call only. The
// return value is the status sent back to the client; statuses -7 to -11
// are the server's own (cmd_frame.h) and should not be returned.
using cmd_callback = int (*)(uint32_t msg_type, const void *msg, uint32_t size, cmd_rsp *rsp);

struct cmd_server;

// Creates the socket (mode 0600, owner root, group from em.conf's
// "cmd_group" when set, then mode 0660) and the server; does not serve yet.
// A stale socket file of a dead server is replaced; a live one makes this
// fail. Returns NULL with errno on failure (the reason is also logged).
cmd_server *cmd_server_create(int server_id, cmd_callback cb);
// Bounds, in milliseconds, the wait for a whole request once a connection
// is accepted, and for the whole reply to be written (10000 by default).
// Call before cmd_server_start.
void cmd_server_set_io_timeout(cmd_server *srv, int timeout_ms);
// Starts the accept thread. Returns 0, or an errno value.
int cmd_server_start(cmd_server *srv);
// Handle of the accept thread; valid after cmd_server_start.
pthread_t cmd_server_thread(const cmd_server *srv);
// Stops accepting, removes the socket file, shuts every open connection
// down and makes the accept thread end once every connection thread has
// ended. The caller joins cmd_server_thread() afterwards and then calls
// cmd_server_destroy. Callbacks still running are not interrupted, and their
// replies are still sent (within the write time limit).
void cmd_server_shutdown(cmd_server *srv);
// Frees the server; only after the accept thread was joined (or when it
// was never started).
void cmd_server_destroy(cmd_server *srv);

// Copies `size` bytes into the reply. Returns 0, or -1 when out of memory.
int cmd_rsp_attach_payload(const void *data, uint32_t size, cmd_rsp *rsp);
}
