// Event bus: local datagrams between the processes of one EM. Each receiver
// binds a datagram socket in em_paths::kBusDir; event_send delivers one
// datagram (code + record) to every receiver whose mask matches.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int EVENT_HANDLE_BAD = -1;
inline constexpr size_t kEventMaxRecord = 65536;

extern "C" {
// Sends `len` bytes (at most kEventMaxRecord) under `code` to every
// receiver whose mask matches the code (see docs/platform.md). Returns 0
// when it was handed to every matching receiver (also when there is none),
// -1 with errno otherwise.
int event_send(uint32_t code, const void *record, size_t len);
// Creates a receiver. Returns a handle >= 0 or EVENT_HANDLE_BAD.
int event_register_receiver(uint32_t mask);
// Names the receiver (recorded in the debug log).
int event_name_receiver(int handle, const char *name);
// Prepares this process to send events; idempotent. Returns 0.
int event_ipc_client(void);
// Waits for one event (timeout_ms -1: no limit). On entry *len is the
// buffer size; on return 0 the record is in buf, *len its length and
// *code (if not NULL) the event code. Returns -1 on error or time-out
// (errno ETIMEDOUT); a record larger than the buffer is dropped with errno
// EMSGSIZE and *len set to its length. Any thread; one event goes to one
// of several threads waiting on the same handle.
int event_receive(int handle, uint32_t *code, void *buf, size_t *len, int timeout_ms);
// Closes the receiver.
void event_close_receiver(int handle);
}
