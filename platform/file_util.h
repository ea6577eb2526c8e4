// File helpers of the platform layer: folder creation and whole-file
// replacement through a temp file in the same folder.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/unique_fd.h"

namespace em_platform {

// Writes all n bytes to fd, retrying short writes and EINTR. Returns 0, or
// -1 with errno.
int write_full(int fd, const void *data, size_t n);

// Creates `path` and its missing parents with `mode`. Returns 0 (also when
// it already exists as a folder), or -1 with errno.
int make_dirs(const char *path, mode_t mode);

// Replaces one file's whole content in one step: the new content goes to
// "<dir>/.<base>.tmpXXXXXX", which commit() fsyncs and renames over the
// target (then fsyncs the folder). Until commit() succeeds the target keeps
// its old content; a destroyed or aborted writer removes its temp file.
// One thread uses an object at a time.
class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile &) = delete;
  AtomicFile &operator=(const AtomicFile &) = delete;
  ~AtomicFile() { abort(); }

  // Creates the temp file beside `path` with `mode`. Returns 0, or -1 with
  // errno.
  int begin(const std::string &path, mode_t mode);
  // Writes all n bytes. Returns 0, or -1 with errno.
  int write(const void *data, size_t n);
  // fsync, rename, fsync of the folder. Returns 0, or -1 with errno (the
  // temp file is then removed and the target left as it was).
  int commit();
  // Removes the temp file; the target stays as it was. Idempotent.
  void abort();

  // The temp file's descriptor (-1 when none), owned by this object.
  int fd() const { return fd_.get(); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::string tmp_path_;
  UniqueFd fd_;
};

// Replaces `path`'s content with n bytes through an AtomicFile. Returns 0,
// or -1 with errno.
int write_file_atomically(const std::string &path, const void *data, size_t n, mode_t mode);

}  // namespace em_platform
