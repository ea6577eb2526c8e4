// The diagnostic commands, one table row each, tested in table order.
#include "redundancy_health/pairmirror/frame/diag_commands.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cmd_frame.h"
#include "platform/dbg.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/diag_params.h"
#include "redundancy_health/pairmirror/frame/dispatch.h"
#include "redundancy_health/pairmirror/frame/log_source.h"
#include "redundancy_health/pairmirror/frame/stats.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "redundancy_health/pairmirror/update/rpc_update.h"

namespace {

// Says what a row accepts. A kRequired row is passed over when the command has no "=", so
// "log-size" is rejected while "log-size=" runs with an empty value. The other two kinds run
// either way, and their handlers must cope with null.
enum class Value { kIgnored, kRequired, kOptional };

// `value` is null when the command has no "=".
using diag_handler = void (*)(const char *value);

struct diag_command {
  const char *name;
  Value value;
  diag_handler run;
};

// Runs `change` on g_diag_params with its mutex held.
template <typename Fn>
void with_diag_params(Fn change) {
  // The lock ends with this function. Handlers log after it returns, so g_diag_params.mutex is not
  // held during their log calls.
  EM_LOCK_GUARD(held, &g_diag_params.mutex);
  change(g_diag_params);
}

// The member pointer selects which path buffer to fill. A longer value is cut to kDiagPathSize - 1
// characters; strncpy adds no NUL when it fills its limit, hence the explicit terminator.
void set_path(char (diag_params::*field)[kDiagPathSize], const char *value) {
  with_diag_params([&](diag_params &p) {
    char *dst = p.*field;
    std::strncpy(dst, value, kDiagPathSize - 1);
    dst[kDiagPathSize - 1] = '\0';
  });
}

// Only raises the flag. The main thread does the actual shutdown after its next poll, so this
// command can still return its status through the running server.
void diag_exit(const char *) {
  daemon_log(4, true, "Received exit diag command. Stopping daemon.");
  set_exit_daemon();
}

void diag_sync(const char *) {
  daemon_log(4, true, "Received sync diag command. Running extra sync operation now.");
  // Both bytes are passed, since sizeof counts the whole array. The result is dropped, so the
  // command counts as handled whatever the sync returns.
  static const char kExplicitSync[2] = {'\0', '\0'};
  (void)on_rpc_update(kExplicitSync, sizeof kExplicitSync);
}

void diag_cpg_send_fail(const char *) {
  with_diag_params([](diag_params &p) { p.cpg_send_fail = true; });
  daemon_log(4, true, "Received cpg-send-fail diag command. Forcing CPG send operations to fail.");
}

void diag_cpg_send_nofail(const char *) {
  with_diag_params([](diag_params &p) { p.cpg_send_fail = false; });
  daemon_log(4, true,
             "Received cpg-send-nofail diag command. Resuming CPG send normal operations.");
}

void diag_statemachine_stuck(const char *) {
  with_diag_params([](diag_params &p) { p.statemachine_stuck = true; });
  daemon_log(4, true, "Received statemachine-stuck diag command. State machine frozen.");
}

void diag_statemachine_notstuck(const char *) {
  // Unlike the other setting commands this one logs nothing, and the tests expect no line.
  with_diag_params([](diag_params &p) { p.statemachine_stuck = false; });
}

void diag_log_size(const char *value) {
  // Parsing as 64 bits before narrowing gives the same result where long has 32 bits: 4294971392
  // is 2^32 + 4096 and becomes 4096. Text without digits gives 0, and a negative number is kept.
  auto size = static_cast<int32_t>(std::strtoll(value, nullptr, 10));
  with_diag_params([&](diag_params &p) { p.max_log_size = size; });
  daemon_log(4, true, "Received log-size diag command. Setting max log size to'%d'", size);
}

void diag_fail_scan(const char *value) {
  set_path(&diag_params::fail_scan_path, value);
  daemon_log(4, true, "Received fail-scan diag command. Setting fail scan path to '%s'", value);
}

void diag_fail_read(const char *value) {
  set_path(&diag_params::fail_read_path, value);
  daemon_log(4, true, "Received fail-read diag command. Setting fail read path to '%s'", value);
}

void diag_fail_write(const char *value) {
  set_path(&diag_params::fail_write_path, value);
  daemon_log(4, true, "Received fail-write diag command. Setting fail write path to '%s'", value);
}

void diag_fail_rename(const char *value) {
  set_path(&diag_params::fail_rename_path, value);
  daemon_log(4, true, "Received fail-rename diag command. Setting fail rename path to '%s'", value);
}

void diag_fail_none(const char *) {
  // One lock covers all six changes, so a reader holding the mutex never sees them half cleared.
  // max_log_size is not an injection and keeps its value.
  with_diag_params([](diag_params &p) {
    p.cpg_send_fail = false;
    p.statemachine_stuck = false;
    p.fail_scan_path[0] = '\0';
    p.fail_read_path[0] = '\0';
    p.fail_write_path[0] = '\0';
    p.fail_rename_path[0] = '\0';
  });
  daemon_log(4, true, "Received fail-none diag command. Disabling all error injections");
}

// The report goes to DbgOutput only: no log statement runs while the
// flight recorder's mutex is held.
void diag_flight_rec(const char *value) {
  // Held to the end of the function, so the dump runs under the lock and the report shows the
  // state this command left, with no change by another thread in between.
  EM_LOCK_GUARD(held, &g_flight_recorder.mutex);
  if (value == nullptr) {
    // no value: nothing changes
  } else if (std::strcmp(value, "dump") == 0) {
    dump_flight_recorder();
  } else if (std::strcmp(value, "pause") == 0) {
    g_flight_recorder.paused = true;
  } else if (std::strcmp(value, "resume") == 0) {
    g_flight_recorder.paused = false;
  } else {
    // Only the limit changes here; surplus entries stay until the next message is recorded. Text
    // without digits gives 0.
    g_flight_recorder.max_entries = static_cast<uint32_t>(std::strtoull(value, nullptr, 10));
  }
  DbgOutput(kPairmirrorSourcePath, __LINE__, __func__, 4,
            "Received flight-rec diag command. Paused=%d Max size-%u",
            g_flight_recorder.paused ? 1 : 0, g_flight_recorder.max_entries);
}

// The dump lines, in dump order (which differs from the field order).
struct stats_line {
  // The conversion must fit the pointer that is set: %14u with u32, %14lld with s64. Exactly one
  // of the two pointers is non-null in each row, and dump_stats chooses the argument type by it.
  // The format warning is off there, so a mismatch would go unnoticed by the compiler.
  const char *format;
  std::atomic<uint32_t> sync_stats::*u32;
  std::atomic<int64_t> sync_stats::*s64;
};
constexpr stats_line kStatsDump[] = {
    {"Syncs from self:           %14u", &sync_stats::n_syncs_from_self, nullptr},
    {"Syncs from peer:           %14u", &sync_stats::n_syncs_from_peer, nullptr},
    {"Chunk writes from peer:    %14u", &sync_stats::n_chunk_writes_from_peer, nullptr},
    {"Digest files created:      %14u", &sync_stats::n_digest_files_created, nullptr},
    {"Atomic updates from self:  %14u", &sync_stats::n_atomic_updates_from_self, nullptr},
    {"Digest files scanned:      %14u", &sync_stats::n_digest_files_scanned, nullptr},
    {"Digest chunks scanned:     %14u", &sync_stats::n_digest_chunks_scanned, nullptr},
    {"Digest bytes elided:       %14lld", nullptr, &sync_stats::n_digest_bytes_elided},
    {"File sys files scanned:    %14u", &sync_stats::n_filesys_files_scanned, nullptr},
    {"File sys chunks scanned:   %14u", &sync_stats::n_filesys_chunks_scanned, nullptr},
    {"File sys bytes scanned:    %14lld", nullptr, &sync_stats::n_filesys_bytes_scanned},
};

void dump_stats() {
  daemon_log(4, true, "Received stats dump diag command. Current count values follow:");
  // All counters are read before the first value is logged, so slow log writes do not spread the
  // readings apart. Each load is separate, so counters may still move between two of them.
  long long values[std::size(kStatsDump)];
  for (size_t i = 0; i < std::size(kStatsDump); ++i) {
    const stats_line &l = kStatsDump[i];
    values[i] = l.u32 != nullptr ? static_cast<long long>((stats.*l.u32).load())
                                 : static_cast<long long>((stats.*l.s64).load());
  }
  for (size_t i = 0; i < std::size(kStatsDump); ++i) {
    const stats_line &l = kStatsDump[i];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (l.u32 != nullptr) {
      // Variadic arguments must have the type the format names, so the widened value is cast back.
      // It came from a 32-bit counter and loses nothing.
      daemon_log(4, true, l.format, static_cast<unsigned>(values[i]));
    } else {
      daemon_log(4, true, l.format, values[i]);
    }
#pragma GCC diagnostic pop
  }
}

void reset_stats() {
  daemon_log(4, true, "Received stats reset diag command. Reseting stats counters.");
  // Walks the same table as the dump, so a new row is both shown and reset, while a counter
  // without a row would get neither.
  for (const stats_line &l : kStatsDump) {
    if (l.u32 != nullptr) stats.*l.u32 = 0;
    if (l.s64 != nullptr) stats.*l.s64 = 0;
  }
}

// A missing or unknown value does nothing, yet the command still counts as handled: "stats=foo"
// returns kStatusHandled and logs no line.
void diag_stats(const char *value) {
  if (value == nullptr) return;
  if (std::strcmp(value, "reset") == 0) reset_stats();
  if (std::strcmp(value, "dump") == 0) dump_stats();
}

// run_diag_command searches from the top and stops at the first row it runs, so names must be
// unique. They are compared whole and with case: "exit2" and "EXIT" match nothing.
constexpr diag_command kDiagCommands[] = {
    {"exit", Value::kIgnored, diag_exit},
    {"sync", Value::kIgnored, diag_sync},
    {"cpg-send-fail", Value::kIgnored, diag_cpg_send_fail},
    {"cpg-send-nofail", Value::kIgnored, diag_cpg_send_nofail},
    {"statemachine-stuck", Value::kIgnored, diag_statemachine_stuck},
    {"statemachine-notstuck", Value::kIgnored, diag_statemachine_notstuck},
    {"log-size", Value::kRequired, diag_log_size},
    {"fail-scan", Value::kRequired, diag_fail_scan},
    {"fail-read", Value::kRequired, diag_fail_read},
    {"fail-write", Value::kRequired, diag_fail_write},
    {"fail-rename", Value::kRequired, diag_fail_rename},
    {"fail-none", Value::kIgnored, diag_fail_none},
    {"flight-rec", Value::kOptional, diag_flight_rec},
    {"stats", Value::kOptional, diag_stats},
};

}  // namespace

int run_diag_command(const char *text, uint32_t size) {
  // A larger message is not copied at all and goes straight to the rejection below.
  if (size <= cmd_frame::kMaxPayload) {
    // The message is not NUL-terminated; the copy ends at the first NUL.
    std::string name(text != nullptr ? text : "", text != nullptr ? strnlen(text, size) : 0);
    const char *value = nullptr;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      // Putting a NUL over the first "=" splits the buffer in place: "fail-scan=/a=b" becomes the
      // name "fail-scan" and the value "/a=b". The value points into this local string, so a
      // handler must copy what it wants to keep.
      name[eq] = '\0';
      value = name.c_str() + eq + 1;
    }
    for (const diag_command &cmd : kDiagCommands) {
      if (std::strcmp(cmd.name, name.c_str()) != 0) continue;
      if (cmd.value == Value::kRequired && value == nullptr) continue;
      cmd.run(value);
      return kStatusHandled;
    }
  }
  // Oversized messages, unknown names and missing required values all end here, and the caller
  // gets the same status for each.
  daemon_log(3, false, "received an invalid diag message");
  return kStatusRejected;
}
