#include "platform/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys_ops.h"

namespace em_platform {
namespace {

// Temp files are named "TempUpdate_<base>.XXXXXX": the EM's temporary-file
// convention, so the replication scan never lists one that a crash left
// behind and the platform's cleanup removes it. At most this many bytes of
// the base name are kept, so the name stays within NAME_MAX.
constexpr size_t kTempBaseMax = NAME_MAX - 20;

}  // namespace

int write_full(int fd, const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t w = sys().write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= size_t(w);
  }
  return 0;
}

int make_dirs(const char *path, mode_t mode) {
  std::string p(path);
  for (size_t pos = 1; pos <= p.size(); pos++) {
    if (pos != p.size() && p[pos] != '/') continue;
    std::string part = p.substr(0, pos);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return -1;
  }
  struct stat st {};
  if (stat(path, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

int AtomicFile::begin(const std::string &path, mode_t mode) {
  abort();
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    errno = EINVAL;
    return -1;
  }
  if (dir.empty()) dir = "/";
  std::string tmp = dir + "/TempUpdate_" + base.substr(0, kTempBaseMax) + ".XXXXXX";
  UniqueFd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return -1;
  if (fchmod(fd.get(), mode) != 0) {
    fd.reset();
    unlink(tmp.c_str());
    return -1;
  }
  path_ = path;
  tmp_path_ = std::move(tmp);
  fd_ = std::move(fd);
  return 0;
}

int AtomicFile::write(const void *data, size_t n) {
  if (!fd_.valid()) {
    errno = EBADF;
    return -1;
  }
  return write_full(fd_.get(), data, n);
}

int AtomicFile::commit() {
  if (!fd_.valid()) {
    errno = EBADF;
    return -1;
  }
  int rc = sys().fsync(fd_.get());
  int e = errno;
  if (fd_.close() != 0 && rc == 0) {
    rc = -1;
    e = errno;
  }
  if (rc != 0) {
    unlink(tmp_path_.c_str());
    tmp_path_.clear();
    errno = e;
    return -1;
  }
  if (sys().rename(tmp_path_.c_str(), path_.c_str()) != 0) {
    e = errno;
    unlink(tmp_path_.c_str());
    tmp_path_.clear();
    errno = e;
    return -1;
  }
  tmp_path_.clear();
  // The rename itself becomes durable with the folder.
  size_t slash = path_.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
  UniqueFd dfd(open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) fsync(dfd.get());  // the content is in place; a failure here changes nothing
  return 0;
}

void AtomicFile::abort() {
  int e = errno;
  fd_.reset();
  if (!tmp_path_.empty()) unlink(tmp_path_.c_str());
  tmp_path_.clear();
  errno = e;
}

int write_file_atomically(const std::string &path, const void *data, size_t n, mode_t mode) {
  AtomicFile f;
  if (f.begin(path, mode) != 0 || f.write(data, n) != 0) return -1;
  return f.commit();
}

}  // namespace em_platform
