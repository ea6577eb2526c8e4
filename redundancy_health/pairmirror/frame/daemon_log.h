// The log statement of pairmirror and its private side: the size-limited
// log file "/tmp/pairmirror.log" (one older generation ".0") and the
// in-memory flight recorder, dumped on the first marked error.
#pragma once

#include <pthread.h>
#include <sys/queue.h>

#include <cstdint>

#include "redundancy_health/pairmirror/frame/log_source.h"

// Logs one message: formats it once, sends it to DbgOutput with the caller's
// source path, line and function, then to private_log. Any thread. Leaves
// errno unchanged. Takes g_diag_params.mutex, then g_flight_recorder.mutex,
// each alone: never call it while holding either.
//   daemon_log(3, true, "Call to poll failed: %s", strerror(errno));
#define daemon_log(level, dump_on_error, fmt, ...) \
  daemon_log_at(__LINE__, __func__, (level), (dump_on_error), fmt __VA_OPT__(, ) __VA_ARGS__)

void daemon_log_at(int line, const char *func, int level, bool dump_on_error, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The private side of daemon_log: log file and flight recorder. A level of 3
// or lower with dump_on_error dumps the recorder (unless paused) and pauses
// it. Leaves errno as it found it on every path.
void private_log(int level, const char *func, int line, bool dump_on_error, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

inline constexpr const char *kPrivateLogPath = "/tmp/pairmirror.log";
inline constexpr const char *kPrivateLogOldPath = "/tmp/pairmirror.log.0";
inline constexpr uint32_t kFlightRecorderDefaultEntries = 500;

// One recorded line: the line prefix followed by the message, no newline.
// `text` is owned (malloc'd) by the entry.
struct flight_recorder_entry {
  char *text;
  SIMPLEQ_ENTRY(flight_recorder_entry) next;
};

SIMPLEQ_HEAD(flight_recorder_queue, flight_recorder_entry);

struct flight_recorder {
  pthread_mutex_t mutex;          // guards every field below
  flight_recorder_queue entries;  // oldest first
  uint32_t max_entries;           // most entries kept; 0 keeps none
  uint32_t n_entries;
  bool paused;  // nothing is recorded, trimmed or dumped
};

// Statically initialised; lives for the whole process.
extern flight_recorder g_flight_recorder;

// Sends every entry, oldest first, to DbgOutput at level 3. The caller holds
// g_flight_recorder.mutex. Changes nothing.
void dump_flight_recorder();

// Releases every entry (shutdown step 4, and tests). Takes no lock: only
// when no other thread can log.
void release_flight_recorder();
