/*
 * Formats a message once and hands it to two sides: DbgOutput, subject to the debug level, and
 * private_log, which is not. private_log first rotates the file if it is too long, then appends
 * the line, and last updates the flight recorder under its mutex. An error marked for dumping
 * sends the recorder's content to DbgOutput and freezes it, which keeps the lines that led up to
 * the first such error.
 */
#include "redundancy_health/pairmirror/frame/daemon_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/dbg.h"
#include "platform/threads.h"
#include "platform/unique_fd.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/diag_params.h"

// The queue initialiser takes the variable's own name because an empty queue's tail pointer points
// back at its head.
flight_recorder g_flight_recorder = {
    PTHREAD_MUTEX_INITIALIZER,
    SIMPLEQ_HEAD_INITIALIZER(g_flight_recorder.entries),
    kFlightRecorderDefaultEntries,
    0,
    false,
};

namespace {

constexpr int kThreadNameSize = 50;
// Messages up to this size are formatted on the stack; longer ones on the heap.
constexpr size_t kInlineMessage = 512;

// Formats into `inline_buf` when it fits, else into a new heap string
// (returned in *heap, which the caller frees). Returns the text.
const char *format_message(char *inline_buf, size_t inline_size, char **heap, const char *fmt,
                           va_list args) {
  va_list copy;
  // vsnprintf uses up the list it is given, and a long message needs a second pass over the
  // arguments.
  va_copy(copy, args);
  int r = std::vsnprintf(inline_buf, inline_size, fmt, copy);
  va_end(copy);
  EM_CHECK(r >= 0);
  *heap = nullptr;
  // The result does not count the terminator: 511 characters fit in a 512-byte buffer, 512 go to
  // the heap.
  if (static_cast<size_t>(r) < inline_size) return inline_buf;
  r = vasprintf(heap, fmt, args);
  EM_CHECK(r >= 0);
  return *heap;
}

uint32_t read_max_log_size() {
  EM_LOCK_GUARD(held, &g_diag_params.mutex);
  // The cast turns a negative size into a huge limit: -1 becomes 4294967295.
  return static_cast<uint32_t>(g_diag_params.max_log_size);
}

// Rotates the log file once it is over `limit`. False when the message must
// be dropped (status or rename failure). Never follows a symbolic link.
bool rotate_if_needed(uint32_t limit) {
  struct stat st;
  // A missing file is no failure, as append_line creates it.
  if (lstat(kPrivateLogPath, &st) != 0) return errno == ENOENT;
  // The size is taken before the new line is added, so the file can exceed the limit by one line.
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    if (rename(kPrivateLogPath, kPrivateLogOldPath) != 0) return false;
  }
  return true;
}

// Appends one line. The file is opened without following a link, and only
// a regular file of our own is written: the folder is shared.
void append_line(const char *text) {
  // O_NONBLOCK keeps the open from hanging if someone has put a FIFO at this path.
  em_platform::UniqueFd fd(open(
      kPrivateLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  struct stat st;
  FILE *f = nullptr;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (f = fdopen(fd.get(), "a")) == nullptr) {
    EM_CHECK_CLOSE_AS("close(fd)", fd.close());
    return;
  }
  // Without this, fclose and the UniqueFd would both close the same descriptor.
  fd.release();  // the stream owns it now
  std::fprintf(f, "%s\n", text);
  EM_CHECK_CLOSE(fclose(f));
}

// The caller holds the recorder mutex. The entry count must change together with the queue, since
// trimming relies on it.
void record_entry(const char *prefix, size_t prefix_len, const char *message) {
  size_t message_len = std::strlen(message);
  auto *entry = static_cast<flight_recorder_entry *>(std::malloc(sizeof(flight_recorder_entry)));
  EM_CHECK_NOT_NULL(entry);
  entry->text = static_cast<char *>(std::malloc(prefix_len + message_len + 1));
  EM_CHECK_NOT_NULL(entry->text);
  std::memcpy(entry->text, prefix, prefix_len);
  std::memcpy(entry->text + prefix_len, message, message_len + 1);
  SIMPLEQ_INSERT_TAIL(&g_flight_recorder.entries, entry, next);
  g_flight_recorder.n_entries++;
}

void free_entry(flight_recorder_entry *entry) {
  std::free(entry->text);
  std::free(entry);
}

}  // namespace

void daemon_log_at(int line, const char *func, int level, bool dump_on_error, const char *fmt,
                   ...) {
  int saved_errno = errno;
  char inline_buf[kInlineMessage];
  char *heap;
  va_list args;
  va_start(args, fmt);
  const char *message = format_message(inline_buf, sizeof inline_buf, &heap, fmt, args);
  va_end(args);
  // The finished text goes through "%s", so a percent sign in it is not read as a format again.
  if (debug_log_enabled(level)) DbgOutput(kPairmirrorSourcePath, line, func, level, "%s", message);
  private_log(level, func, line, dump_on_error, "%s", message);
  std::free(heap);
  errno = saved_errno;
}

void private_log(int level, const char *func, int line, bool dump_on_error, const char *fmt, ...) {
  int saved_errno = errno;
  uint32_t limit = read_max_log_size();
  // A failed rotation drops the message from the recorder as well as from the file.
  if (limit != 0 && !rotate_if_needed(limit)) {
    errno = saved_errno;
    return;
  }

  char thread_name[kThreadNameSize];
  GetThreadName(thread_name, sizeof thread_name);
  char prefix[kThreadNameSize + 128];
  int r = std::snprintf(prefix, sizeof prefix,
                        "%10lld (%5d-%s) %s:%d: ", static_cast<long long>(std::time(nullptr)),
                        debug_log_pid(), thread_name, func, line);
  EM_CHECK(r >= 0);
  // snprintf returns the length it wanted to write, which is too large if a long function name was
  // cut, so the real length is measured.
  size_t prefix_len = std::strlen(prefix);
  char inline_buf[kInlineMessage];
  char *heap;
  va_list args;
  va_start(args, fmt);
  const char *message = format_message(inline_buf, sizeof inline_buf, &heap, fmt, args);
  va_end(args);

  if (limit != 0) {
    char *line_text = nullptr;
    r = asprintf(&line_text, "%s%s", prefix, message);
    EM_CHECK(r >= 0);
    append_line(line_text);
    std::free(line_text);
  }

  {
    EM_LOCK_GUARD(held, &g_flight_recorder.mutex);
    if (!g_flight_recorder.paused) {
      // Recorded before the dump, so the error itself is the last line dumped.
      if (g_flight_recorder.max_entries != 0) record_entry(prefix, prefix_len, message);
      if (level <= 3 && dump_on_error) {
        DbgOutput(kPairmirrorSourcePath, __LINE__, __func__, 3,
                  "===== PAIRMIRROR ERROR DETECTED. Flight recorder dump follows. =====");
        dump_flight_recorder();
        g_flight_recorder.paused = true;
      }
      // Trimming comes after the dump, which can therefore show more than the limit. It is a loop
      // because the limit may have been lowered: with 6 entries and a limit of 2, four go at once.
      // The call that sets paused still trims; later ones skip the whole block.
      while (g_flight_recorder.n_entries > g_flight_recorder.max_entries) {
        EM_CHECK_ZERO(SIMPLEQ_EMPTY(&g_flight_recorder.entries));
        flight_recorder_entry *oldest = SIMPLEQ_FIRST(&g_flight_recorder.entries);
        SIMPLEQ_REMOVE_HEAD(&g_flight_recorder.entries, next);
        free_entry(oldest);
        g_flight_recorder.n_entries--;
      }
    }
  }
  std::free(heap);
  errno = saved_errno;
}

void dump_flight_recorder() {
  flight_recorder_entry *entry;
  SIMPLEQ_FOREACH(entry, &g_flight_recorder.entries, next) {
    DbgOutput(kPairmirrorSourcePath, __LINE__, __func__, 3, "%s", entry->text);
  }
}

void release_flight_recorder() {
  // Leaves max_entries and paused alone; a caller that wants recording to resume must clear paused
  // itself.
  while (!SIMPLEQ_EMPTY(&g_flight_recorder.entries)) {
    flight_recorder_entry *oldest = SIMPLEQ_FIRST(&g_flight_recorder.entries);
    SIMPLEQ_REMOVE_HEAD(&g_flight_recorder.entries, next);
    free_entry(oldest);
  }
  g_flight_recorder.n_entries = 0;
}
