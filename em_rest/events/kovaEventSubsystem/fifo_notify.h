// Notification of local listener sockets in "/tmp/kova_event_fifo".
#pragma once

inline constexpr const char *KOVA_EVENT_FIFO_DIR = "/tmp/kova_event_fifo";
// Time allowed to each client for the connect and, separately, for the
// whole write; a client that does not read is given up after it.
inline constexpr int KOVA_FIFO_TIMEOUT_MS = 1000;

// Connects to every listening socket in the directory (names beginning
// with "." skipped; names beginning with "alerts." only for event type 4),
// writes `text` and closes the connection. Returns 0 (the result carries
// no meaning). Intake thread. The directory is listed again only when it
// changed: its identity (device, inode, modification and change times)
// differs from the last listing's, or it had changed less than a second
// before that listing (a change within one timestamp tick keeps the times).
int notify_fifo_clients(const char *text, int event_type);

// Serves one client whose socket path is `path`. Returns 0 when the whole
// text was written, -1 otherwise (already logged).
int notify_fifo(const char *path, const char *text);
