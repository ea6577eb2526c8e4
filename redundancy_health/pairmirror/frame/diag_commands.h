// The diagnostic commands (message type 1): "name" or "name=value".
#pragma once

#include <cstdint>

// Carries out one command; `text` is the message (not NUL-terminated,
// `size` bytes, at most the command server's payload bound). Returns
// kStatusHandled, or kStatusRejected for a command that matches no row. Command-server thread;
// takes g_diag_params.mutex or g_flight_recorder.mutex alone, never both.
int run_diag_command(const char *text, uint32_t size);
