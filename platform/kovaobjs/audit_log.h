// The audit log: a thread that appends text entries to a storage item (area
// 2, e.g. "audit.log") with size-limited generations. Callers queue entries
// with addEntryToLog and never wait for the disk. See docs/events.md
// ("Audit log") for the file form and the meaning of the initLogThread
// arguments.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include <json-c/json.h>

// addEntryToLog results besides 0.
inline constexpr int AUDIT_LOG_ERR_INVALID = 1;      // null context or text
inline constexpr int AUDIT_LOG_ERR_NOT_RUNNING = 2;  // the thread is not running
inline constexpr int AUDIT_LOG_ERR_QUEUE_FULL = 3;   // max_queued entries wait

// initLogThread results besides 0 (start-up failures).
inline constexpr int AUDIT_LOG_ERR_ARGUMENT = 1;  // bad name or limits, or already running
inline constexpr int AUDIT_LOG_ERR_THREAD = 2;    // the thread could not be started

// One audit log. Zero-initialise it (`audit_log_context ctx{};` or a
// global); initLogThread fills it. The fields below the mutex are guarded by
// it; the configuration is written by initLogThread before the thread starts
// and only read afterwards.
struct audit_log_context {
  // Configuration.
  std::string path;          // the item's file; generations append ".1", ".2", ...
  int generations = 0;       // older files kept beside the current one
  size_t max_file_bytes = 0; // a file is rotated before it would exceed this
  size_t max_entry_bytes = 0;// longer entries are cut (marked " [truncated]")
  size_t max_queued = 0;     // entries waiting for the thread, at most

  pthread_t thread{};
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;  // signalled on queue changes
  std::deque<std::string> queue;  // complete lines, oldest first
  bool running = false;     // accepts entries
  bool stopping = false;    // the thread drains the queue and ends
  bool busy = false;        // the thread is writing a batch
  uint64_t written = 0;     // entries written
  uint64_t dropped = 0;     // entries refused because the queue was full
  uint64_t write_errors = 0;// entries lost to a failed open or write
  uint64_t truncated = 0;   // entries cut to max_entry_bytes
};

// The audit log of kova_events: the item and its limits.
inline constexpr const char *AUDIT_LOG_ITEM = "audit.log";
inline constexpr int AUDIT_LOG_GENERATIONS = 2;     // older files kept
inline constexpr int AUDIT_LOG_FILE_KIB = 4096;     // rotate past this size
inline constexpr int AUDIT_LOG_ENTRY_KIB = 4;       // entries are cut to this size
inline constexpr int AUDIT_LOG_MAX_QUEUED = 2048;   // entries waiting for the thread
// initLogThread accepts at most this many older generations.
inline constexpr int AUDIT_LOG_MAX_GENERATIONS = 99;

// Starts the audit-log thread of `ctx` for the storage item `item_name`
// (area 2). kova_events calls initLogThread(ctx, "audit.log", 2, 4096, 4,
// 2048): keep 2 older generations, rotate at 4096 KiB, cut entries at 4 KiB,
// queue at most 2048 entries. Returns 0 when the thread runs, else an
// AUDIT_LOG_ERR_ code. Call once per context, from one thread.
int initLogThread(audit_log_context *ctx, const char *item_name, int generations,
                  int max_file_kib, int max_entry_kib, int max_queued);

// Queues a copy of `text` as one entry (a line "<UTC time> <text>" whose
// control characters are replaced by spaces). Never blocks on the disk.
// Returns 0, or AUDIT_LOG_ERR_QUEUE_FULL (the entry is dropped and counted),
// AUDIT_LOG_ERR_NOT_RUNNING or AUDIT_LOG_ERR_INVALID. Any thread.
int addEntryToLog(audit_log_context *ctx, const char *text);

// Waits until every entry queued before the call has been written (or
// lost to a write error). Any thread but the audit-log thread.
void flushLog(audit_log_context *ctx);

// Refuses new entries, lets the thread write what is queued, and joins it.
// Returns at once when the thread is not running. Any thread but the
// audit-log thread.
void stopLogThread(audit_log_context *ctx);

// Writes a one-line summary of an event made by the object library
// (identifier, type, severity, origin) to the debug log at level 150.
// Returns 0, or -1 for a null event.
int _AuditLogKovaEvent(json_object *event);
