// The EM's debug log.
#pragma once

#include <cstdarg>

extern "C" {
// Writes one line to the debug log (see docs/platform.md for the line
// format): time, identity, pid, thread name, level, source path:line,
// function and the formatted message. Thread-safe; never fails for the
// caller (a write error drops the line). Levels are syslog severities;
// 150 is a trace level.
void DbgOutput(const char *source_path, int line, const char *function, int level,
               const char *format, ...) __attribute__((format(printf, 5, 6)));
void DbgOutputV(const char *source_path, int line, const char *function, int level,
                const char *format, va_list args) __attribute__((format(printf, 5, 0)));

// The level threshold: lines of a level above it are dropped before
// anything is formatted. It starts from the environment variable
// EM_DEBUG_LEVEL (a decimal number; missing or not a number of 0 or more:
// 6, which keeps errors, warnings and informational lines and drops debug
// (7) and trace (150) lines). Thread-safe; a change applies to the next
// line. A negative level given to debug_log_set_level goes back to the
// start value, reading EM_DEBUG_LEVEL again.
int debug_log_level(void);
void debug_log_set_level(int level);
// True when a line of `level` would be written: callers with costly
// arguments test it first.
int debug_log_enabled(int level);

// The process id that debug lines carry: read from the kernel once per
// process (again in a forked child), so logging costs no system call for it.
int debug_log_pid(void);

// With 1, every later debug line is also written to standard output.
void debug_log_to_stdout(int on);

// The identity that prefixes every debug line; set by daemon_create, or by
// a foreground program itself. The text is copied.
void debug_log_set_identity(const char *identity);
}
