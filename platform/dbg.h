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

// With 1, every later debug line is also written to standard output.
void debug_log_to_stdout(int on);

// The identity that prefixes every debug line; set by daemon_create, or by
// a foreground program itself. The text is copied.
void debug_log_set_identity(const char *identity);
}
