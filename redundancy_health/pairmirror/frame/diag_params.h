// Run-time settings changed by the diagnostic commands: error injection,
// the frozen state machine and the private log size. Nothing persists.
#pragma once

#include <pthread.h>

#include <cstdint>

inline constexpr unsigned kDiagPathSize = 100;  // at most 99 characters + NUL

struct diag_params {
  pthread_mutex_t mutex;                 // guards every field below
  bool cpg_send_fail;                    // every CPG send fails
  bool statemachine_stuck;               // the state machine handles no event
  char fail_scan_path[kDiagPathSize];    // scanning this file fails
  char fail_read_path[kDiagPathSize];    // reading it to send it fails
  char fail_write_path[kDiagPathSize];   // writing it from an update fails
  char fail_rename_path[kDiagPathSize];  // putting it in place for a request fails
  int32_t max_log_size;  // private log limit in bytes (read as unsigned); 0: no file
};

// Statically initialised; all off at load.
extern diag_params g_diag_params;

// True when `configured_path` (one of the fail_*_path fields of
// g_diag_params) is not empty and equals `path` byte for byte; then errno is
// set to EDOM. Otherwise errno is left unchanged. Takes g_diag_params.mutex;
// any thread.
bool have_error_injection(const char *configured_path, const char *path);
