// The sync thread: the only thread that talks to the CPG group, runs the
// exchange state machine and executes update requests.
#pragma once

#include <cstdint>

// An exchange that makes no progress for longer than this many seconds of
// uptime ends with "Operation timed out".
inline constexpr int32_t kExchangeTimeoutS = 10;

// Thread function; `arg` is the sync_context (g_context). Returns null once
// it has seen the exit flag, after closing the request service so that no
// requester is left waiting.
void *sync_thread_fn(void *arg);
