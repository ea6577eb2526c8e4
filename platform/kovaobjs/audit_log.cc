// The audit-log thread: entries queued by any thread are appended, in
// order, to the item's file; before a file would grow past its limit it
// becomes generation ".1" (".1" becomes ".2", ...) and a new file starts.
#include "platform/kovaobjs/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#include "platform/checked.h"
#include "platform/checked_lock.h"
#include "platform/dbg.h"
#include "platform/storage.h"
#include "platform/threads.h"
#include "platform/unique_fd.h"

// The source path of the audit library's debug lines.
#define EM_CHECK_SOURCE "platform/kovaobjs"
#define AUDIT_DBG(level, ...) DbgOutput(EM_CHECK_SOURCE, __LINE__, __func__, (level), __VA_ARGS__)

namespace {

constexpr int kTraceLevel = 150;
constexpr size_t kKib = 1024;
constexpr std::string_view kTruncatedMark = " [truncated]";
// How long the thread gathers entries after the first of a burst wakes it.
constexpr auto kGatherTime = std::chrono::milliseconds(2);

// "<UTC time> <text>\n", the text cut to `max_text` bytes (never inside a
// UTF-8 sequence) and its control characters replaced by spaces, so one
// entry is always one line.
std::string make_line(const char *text, size_t max_text, bool *cut) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm t{};
  gmtime_r(&now.tv_sec, &t);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &t);
  std::string_view body(text);
  *cut = body.size() > max_text;
  if (*cut) {
    size_t end = max_text;
    while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
    body = body.substr(0, end);
  }
  std::string line;
  line.reserve(n + body.size() + kTruncatedMark.size() + 1);
  line.append(stamp, n);
  for (char c : body) {
    const auto u = static_cast<unsigned char>(c);
    line.push_back(u < 0x20 || u == 0x7F ? ' ' : c);
  }
  if (*cut) line.append(kTruncatedMark);
  line.push_back('\n');
  return line;
}

// The writing side, owned by the audit-log thread.
class audit_file {
 public:
  explicit audit_file(const audit_log_context &ctx) : ctx_(ctx) {}
  ~audit_file() { close_file(true); }

  // Appends the lines; returns how many were lost to errors.
  uint64_t write_batch(const std::deque<std::string> &batch) {
    uint64_t lost = 0;
    std::string pending;
    uint64_t pending_lines = 0;
    for (const std::string &line : batch) {
      if (!ensure_open()) {
        ++lost;
        continue;
      }
      if (size_ + pending.size() > 0 &&
          size_ + pending.size() + line.size() > ctx_.max_file_bytes) {
        lost += flush(pending, pending_lines);
        rotate();
        if (!ensure_open()) {
          ++lost;
          continue;
        }
      }
      pending += line;
      ++pending_lines;
    }
    lost += flush(pending, pending_lines);
    return lost;
  }

 private:
  int open_for_append() const {
    return open(ctx_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  }

  bool ensure_open() {
    if (fd_.valid()) return true;
    fd_.reset(open_for_append());
    if (!fd_.valid() && errno == ENOENT) {
      // The storage folder does not exist yet: make it (root only).
      const std::string dir = ctx_.path.substr(0, ctx_.path.rfind('/'));
      if (!dir.empty() && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed("mkdir");
      fd_.reset(open_for_append());
    }
    if (!fd_.valid()) return failed("open");
    struct stat st {};
    size_ = fstat(fd_.get(), &st) == 0 ? size_t(st.st_size) : 0;
    failing_ = false;
    return true;
  }

  // Writes `pending` in full; returns the lines lost (all of them on error).
  uint64_t flush(std::string &pending, uint64_t &lines) {
    size_t off = 0;
    while (off < pending.size()) {
      const ssize_t n = write(fd_.get(), pending.data() + off, pending.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed("write");
        close_file(false);
        const uint64_t lost = lines;
        pending.clear();
        lines = 0;
        return lost;
      }
      off += size_t(n);
    }
    size_ += pending.size();
    pending.clear();
    lines = 0;
    return 0;
  }

  void rotate() {
    close_file(true);
    for (int i = ctx_.generations; i >= 2; --i) {
      const std::string from = ctx_.path + "." + std::to_string(i - 1);
      const std::string to = ctx_.path + "." + std::to_string(i);
      rename(from.c_str(), to.c_str());  // a missing generation is fine
    }
    if (ctx_.generations >= 1)
      rename(ctx_.path.c_str(), (ctx_.path + ".1").c_str());
    else
      unlink(ctx_.path.c_str());
  }

  void close_file(bool sync) {
    if (!fd_.valid()) return;
    if (sync) fsync(fd_.get());
    EM_CHECK_CLOSE_AS("close(fd_)", fd_.close());
    size_ = 0;
  }

  // Logs the first failure of a run of failures only.
  bool failed(const char *what) {
    if (!failing_)
      AUDIT_DBG(3, "Audit log %s of %s failed: errno=%d", what, ctx_.path.c_str(), errno);
    failing_ = true;
    return false;
  }

  const audit_log_context &ctx_;
  em_platform::UniqueFd fd_;
  size_t size_ = 0;
  bool failing_ = false;
};

void *audit_log_thread(void *arg) {
  auto *ctx = static_cast<audit_log_context *>(arg);
  audit_file file(*ctx);
  std::deque<std::string> batch;
  EM_LOCK_GUARD(held, &ctx->mutex);
  for (;;) {
    while (ctx->queue.empty() && !ctx->stopping)
      EM_CHECK_ZERO(pthread_cond_wait(&ctx->cond, &ctx->mutex));
    if (ctx->queue.empty()) break;  // stopping, and everything is written
    if (!ctx->stopping) {
      // The entries of a burst are gathered for a moment and written
      // together: one wake-up and one write for many of them.
      held.unlock();
      std::this_thread::sleep_for(kGatherTime);
      held.lock();
    }
    batch.swap(ctx->queue);
    ctx->busy = true;
    held.unlock();

    const uint64_t lost = file.write_batch(batch);

    held.lock();
    ctx->written += batch.size() - lost;
    ctx->write_errors += lost;
    ctx->busy = false;
    batch.clear();
    EM_CHECK_ZERO(pthread_cond_broadcast(&ctx->cond));
  }
  return nullptr;
}

}  // namespace

int initLogThread(audit_log_context *ctx, const char *item_name, int generations, int max_file_kib,
                  int max_entry_kib, int max_queued) {
  if (ctx == nullptr || item_name == nullptr || generations < 0 ||
      generations > AUDIT_LOG_MAX_GENERATIONS || max_file_kib < 1 || max_entry_kib < 1 ||
      max_queued < 1)
    return AUDIT_LOG_ERR_ARGUMENT;
  char *path = storage_get_path(STORAGE_AREA_ITEMS, item_name);
  if (path == nullptr) return AUDIT_LOG_ERR_ARGUMENT;

  {
    EM_LOCK_GUARD(held, &ctx->mutex);
    if (ctx->running || ctx->stopping) {
      free(path);
      return AUDIT_LOG_ERR_ARGUMENT;
    }
    ctx->path = path;
    free(path);
    ctx->generations = generations;
    ctx->max_file_bytes = size_t(max_file_kib) * kKib;
    ctx->max_entry_bytes = size_t(max_entry_kib) * kKib;
    ctx->max_queued = size_t(max_queued);
    ctx->running = true;
  }

  if (Create_Thread(&ctx->thread, nullptr, audit_log_thread, ctx, "KOVA_audit_log") != 0) {
    EM_LOCK_GUARD(held, &ctx->mutex);
    ctx->running = false;
    return AUDIT_LOG_ERR_THREAD;
  }
  return 0;
}

int addEntryToLog(audit_log_context *ctx, const char *text) {
  if (ctx == nullptr || text == nullptr) return AUDIT_LOG_ERR_INVALID;
  // max_entry_bytes is fixed before `running` is set; read it under the lock.
  EM_LOCK_GUARD(held, &ctx->mutex);
  const bool running = ctx->running;
  const size_t max_entry = ctx->max_entry_bytes;
  const bool full = ctx->queue.size() >= ctx->max_queued;
  if (!running || full) {
    if (running) ++ctx->dropped;
    return running ? AUDIT_LOG_ERR_QUEUE_FULL : AUDIT_LOG_ERR_NOT_RUNNING;
  }
  held.unlock();  // the line is made without the lock

  bool cut = false;
  std::string line = make_line(text, max_entry, &cut);

  held.lock();
  int rc = 0;
  if (!ctx->running) {
    rc = AUDIT_LOG_ERR_NOT_RUNNING;
  } else if (ctx->queue.size() >= ctx->max_queued) {
    ++ctx->dropped;
    rc = AUDIT_LOG_ERR_QUEUE_FULL;
  } else {
    if (cut) ++ctx->truncated;
    ctx->queue.push_back(std::move(line));
  }
  held.unlock();
  // Signalled once the lock is free, so that the woken thread does not
  // block on it at once: the thread looks at the queue under the lock
  // before every wait, so the entry cannot be missed. A broadcast, as
  // flushLog callers wait on the same condition: a signal could wake one
  // of them in place of the thread. While the thread gathers or writes,
  // nobody waits and this costs no system call.
  if (rc == 0) EM_CHECK_ZERO(pthread_cond_broadcast(&ctx->cond));
  return rc;
}

void flushLog(audit_log_context *ctx) {
  if (ctx == nullptr) return;
  EM_LOCK_GUARD(held, &ctx->mutex);
  while ((ctx->running || ctx->stopping) && (!ctx->queue.empty() || ctx->busy))
    EM_CHECK_ZERO(pthread_cond_wait(&ctx->cond, &ctx->mutex));
}

void stopLogThread(audit_log_context *ctx) {
  if (ctx == nullptr) return;
  EM_LOCK_GUARD(held, &ctx->mutex);
  if (!ctx->running) return;
  ctx->running = false;
  ctx->stopping = true;
  EM_CHECK_ZERO(pthread_cond_broadcast(&ctx->cond));
  held.unlock();  // the thread needs the lock to end
  EM_CHECK_ZERO(pthread_join(ctx->thread, nullptr));
  held.lock();
  ctx->stopping = false;
}

int _AuditLogKovaEvent(json_object *event) {
  if (event == nullptr) return -1;
  auto member = [event](const char *key) -> const char * {
    json_object *m = nullptr;
    if (!json_object_object_get_ex(event, key, &m) || !json_object_is_type(m, json_type_string))
      return "";
    return json_object_get_string(m);
  };
  json_object *type = nullptr;
  const int event_type = json_object_object_get_ex(event, "EventType", &type) &&
                                 json_object_is_type(type, json_type_int)
                             ? json_object_get_int(type)
                             : -1;
  AUDIT_DBG(kTraceLevel, "Audit: EventId=%s EventType=%d Severity=%s OriginOfCondition=%s",
            member("EventId"), event_type, member("Severity"), member("OriginOfCondition"));
  return 0;
}
