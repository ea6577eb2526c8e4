#include "redundancy_health/pairmirror/catalogue/digest_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dbg.h"
#include "platform/result_record.h"
#include "platform/unique_fd.h"
#include "redundancy_health/pairmirror/catalogue/area_scan.h"
#include "redundancy_health/pairmirror/catalogue/digest_cache.h"
#include "redundancy_health/pairmirror/catalogue/digest_file_format.h"
#include "redundancy_health/pairmirror/catalogue/digest_reader.h"
#include "redundancy_health/pairmirror/catalogue/exchange_hooks.h"
#include "redundancy_health/pairmirror/catalogue/scan_failure.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/frame/stats.h"

using namespace digest_file;

namespace {

// directory (without its trailing "/"s) + "/" + name.
std::string join_path(const char *directory, const char *name) {
  std::string path(directory);
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += '/';
  path += name;
  return path;
}

// The last component of a path.
const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Opens digest file `name` of directory `dir_fd` as a stdio stream without
// following a symbolic link in its place. Null with errno set on failure.
FILE *open_digest_stream(int dir_fd, const char *name, bool for_writing) {
  em_platform::UniqueFd fd(
      for_writing
          ? openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)
          : openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return nullptr;
  FILE *f = fdopen(fd.get(), for_writing ? "w" : "r");
  if (f != nullptr) fd.release();  // the stream owns it now
  return f;
}

}  // namespace

char *compute_digest_path(const char *path) {
  const char *name = base_name(path);
  if (strncmp(name, kPrefix, kPrefixLen) == 0) return nullptr;
  size_t dir_len = size_t(name - path);
  size_t name_len = strlen(name);
  char *digest_path = static_cast<char *>(malloc(dir_len + kPrefixLen + name_len + 1));
  EM_CHECK_NOT_NULL(digest_path);
  memcpy(digest_path, path, dir_len);
  memcpy(digest_path + dir_len, kPrefix, kPrefixLen);
  memcpy(digest_path + dir_len + kPrefixLen, name, name_len + 1);
  return digest_path;
}

bool check_digest_file(sync_context *ctx, file_entry **list, uint32_t area, char letter,
                       const char *directory, const char *name, const struct stat &st, int dir_fd,
                       bool dir_has_digest_files) {
  struct stat target;
  if (strncmp(name, kPrefix, kPrefixLen) == 0) {
    // A digest file: keep it while its data file exists, never list it.
    std::string digest_path = join_path(directory, name);
    std::string data_path = join_path(directory, name + kPrefixLen);
    if (fstatat(dir_fd, name + kPrefixLen, &target, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno != ENOENT) {
      record_scan_failure(ctx, "Could not determine status of target file (%s): %s",
                          strerror(errno), data_path.c_str());
      return true;
    }
    if (scan_keeps_areas()) {
      scan_would_change_areas();  // the orphan would be deleted
      return true;
    }
    daemon_log(7, false, "Found orphaned digest file '%s'; Deleting it.", digest_path.c_str());
    if (unlinkat(dir_fd, name, 0) != 0) {
      record_scan_failure(ctx, "Could not delete orphaned digest file (%s): %s", strerror(errno),
                          digest_path.c_str());
    }
    return true;
  }

  if (!dir_has_digest_files) return false;
  std::string data_path = join_path(directory, name);
  char *digest_path = compute_digest_path(data_path.c_str());
  EM_CHECK_NOT_NULL(digest_path);
  bool loaded = false;
  const char *digest_name = base_name(digest_path);
  if (fstatat(dir_fd, digest_name, &target, AT_SYMLINK_NOFOLLOW) == 0) {
    loaded = load_digest_file(ctx, list, area, letter, directory, name, st, digest_path, dir_fd,
                              digest_name);
  } else if (errno != ENOENT) {
    record_scan_failure(ctx, "Could not determine status of digest file (%s): %s", strerror(errno),
                        digest_path);
  }
  free(digest_path);
  return loaded;
}

namespace {

// Digest files record the data file's size and modification time in whole
// seconds, and carry as their own modification time the moment just before
// the data file was read for them. They are trusted only when the data file
// has not changed since that moment:
// - written in the same second as the data file's last change, a second
//   change within that second (same size, same time) would not show in the
//   header;
// - a file renamed over the data file, or given back an older time, can
//   match the header's size and time with other content; its change time
//   then lies after the moment the digest file was taken. Change times come
//   from a coarse clock, so the margin is the file system's timestamp
//   granularity.
// The scan then reads the file and writes the digest file again, which a
// later scan trusts.
bool changed_since_taken(FILE *digest, const struct stat &data) {
  struct stat st;
  if (fstat(fileno(digest), &st) != 0 || st.st_mtime == data.st_mtime) return true;
  return changed_since(data, to_ns(st.st_mtim));
}

}  // namespace

bool load_digest_file(sync_context *ctx, file_entry **list, uint32_t area, char letter,
                      const char *directory, const char *name, const struct stat &st,
                      const char *digest_path, int dir_fd, const char *digest_name) {
  FILE *f = open_digest_stream(dir_fd, digest_name, false);
  if (f == nullptr) {
    record_scan_failure(ctx, "Could not open digest file (%s): %s", strerror(errno), digest_path);
    return false;
  }
  digest_read_status status = changed_since_taken(f, st)
                                  ? digest_read_status::stale
                                  : read_digest_stream(f, st, [&](const digest_chunk &c) {
                                      file_entry *entry = new_file_entry(area, directory, name);
                                      entry->file_size = uint32_t(st.st_size);
                                      entry->is_private = is_private_mode(st.st_mode);
                                      memcpy(entry->digest, c.digest, sizeof entry->digest);
                                      entry->begin_offs = c.begin_offs;
                                      entry->end_offs = c.end_offs;
                                      compute_xmit_line(entry, letter);
                                      push_file_entry(list, entry);
                                      stats.n_digest_chunks_scanned++;
                                      stats.n_digest_bytes_elided +=
                                          entry->end_offs - entry->begin_offs;
                                    });
  switch (status) {
    case digest_read_status::trusted:
      stats.n_digest_files_scanned++;
      break;
    case digest_read_status::header_unread:
    case digest_read_status::read_error:
      record_scan_failure(ctx, "Could not read digest file (%s) '%s'", strerror(errno),
                          digest_path);
      break;
    case digest_read_status::bad_header:
      record_scan_failure(ctx, "Invalid digest file header in '%s'", digest_path);
      break;
    case digest_read_status::stale:
      daemon_log(7, false, "Digest file '%s' has stale data. Ignoring", digest_path);
      break;
    case digest_read_status::bad_contents:
      record_scan_failure(ctx, "Invalid digest file contents '%s'", digest_path);
      break;
  }
  EM_CHECK_CLOSE(fclose(f));
  return status == digest_read_status::trusted;
}

digest_file_writer::~digest_file_writer() {
  if (file_ != nullptr) {  // finish() was never reached: drop the partial file
    fclose(file_);
    unlinkat(dir_fd_, name_, 0);
  }
  free(path_);
}

void digest_file_writer::begin(int dir_fd, const char *data_path, const struct stat &st,
                               int64_t taken_ns) {
  taken_ns_ = taken_ns;
  path_ = compute_digest_path(data_path);
  if (path_ == nullptr) return;
  dir_fd_ = dir_fd;
  name_ = base_name(path_);
  file_ = open_digest_stream(dir_fd_, name_, true);
  if (file_ == nullptr) {
    daemon_log(3, true, "Could not open digest file '%s': %s", path_, strerror(errno));
    return;
  }
  stats.n_digest_files_created++;
  if (fprintf(file_, kHeaderFormat, (unsigned long long)st.st_size, (long long)st.st_mtime) < 0) {
    error_ = errno;
  }
}

void digest_file_writer::add_chunk(const file_entry &chunk) {
  if (file_ == nullptr || error_ != 0) return;
  if (fprintf(file_, kChunkFormat, chunk.digest, chunk.begin_offs, chunk.end_offs) < 0) {
    error_ = errno;
  }
}

void digest_file_writer::finish(sync_context *ctx, int data_error) {
  if (file_ == nullptr) return;
  if (error_ == 0 && data_error == 0) stamp_taken_time();
  int r = fclose(file_);
  file_ = nullptr;
  int close_error = errno;
  EM_CHECK_CLOSE(r);
  if (r != 0 && error_ == 0) error_ = close_error;
  if (error_ == 0 && data_error == 0) return;

  DbgOutput(kPairmirrorSourcePath, __LINE__, __func__, 3,
            "Error occurred updating digest file '%s'; removing it: %s", path_,
            strerror(error_ != 0 ? error_ : data_error));
  if (unlinkat(dir_fd_, name_, 0) != 0 && errno != ENOENT) {
    DbgOutput(kPairmirrorSourcePath, __LINE__, __func__, 3,
              "Error occurred removing bad digest file '%s': %s", path_, strerror(errno));
    g_catalogue_end_exchange(ctx, RESULT_FILE_ERROR | RESULT_LOCAL_ERROR,
                             "Corrupt digest file '%s' can't be removed.", path_);
  }
}

void digest_file_writer::stamp_taken_time() {
  const timespec taken{time_t(taken_ns_ / 1000000000), long(taken_ns_ % 1000000000)};
  const timespec times[2] = {taken, taken};
  if (fflush(file_) != 0 || futimens(fileno(file_), times) != 0) error_ = errno;
}

void remove_stale_digest_file(const char *path) {
  char *digest = compute_digest_path(path);
  if (!digest) return;
  if (unlink(digest) != 0 && errno != ENOENT)
    daemon_log(3, true, "Could not remove stale digest file '%s': %s", digest,
               std::strerror(errno));
  std::free(digest);
}
