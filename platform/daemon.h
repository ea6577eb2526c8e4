// Daemonising, process start-up gate and program execution.
#pragma once

extern "C" {
using daemon_main_fn = int (*)(int argc, char **argv);

// Turns the process into a daemon registered under `identity` and runs
// `main_fn` in it. The launching process waits until the daemon calls
// daemon_signal_daemonize_complete() (returns 0) or ends before it
// (returns non-zero and prints the reason on stderr). Writes the pid file
// "<run dir>/<identity>.pid". In the daemon the result of main_fn becomes
// the exit status.
int daemon_create(const char *identity, daemon_main_fn main_fn, int argc, char **argv);

// Tells the launching process that start-up has finished. A no-op in a
// process that was not started through daemon_create.
void daemon_signal_daemonize_complete(void);

// Blocks until the platform's start-up gate reaches `stage` (see
// docs/platform.md); timeout_s -1 waits without limit. Returns 0 when the
// stage was reached, -1 on time-out.
int processgate_wait_stage(int stage, int timeout_s);

// Runs argv[0] with the NULL-terminated vector, waits for it and returns its
// exit status (0 success); 127 when it could not be started, 128+n when it
// died of signal n.
int execute_normal(const char *const argv[]);

// Switches OpenSSL's FIPS mode on when the kernel runs in FIPS mode.
// Returns 1 when FIPS mode is on afterwards, 0 otherwise.
int FIPS_mode_set_based_on_kernel(void);
}
