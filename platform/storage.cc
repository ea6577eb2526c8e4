// Storage areas: 7 (a file by full path) and 2 (named items in the
// platform's storage folder). Writes always replace the whole content in
// one step (file_util.h's AtomicFile); reads are plain streams.
#include "platform/storage.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/file_util.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

struct storage_handle {
  bool writing = false;
  em_platform::UniqueFd read_fd;  // reading: the item, until the stream takes it
  FILE *stream = nullptr;         // reading: owns read_fd; writing: on a dup of the temp fd
  em_platform::AtomicFile file;   // writing
  int error = 0;                  // first write error (errno), reported by storage_close
};

namespace {

constexpr mode_t kItemMode = 0600;
constexpr mode_t kNewFileMode = 0644;

// An item name of area 2: one path component.
bool valid_item_name(const char *name) {
  if (name == nullptr) return false;
  size_t len = strnlen(name, NAME_MAX + 1);
  if (len == 0 || len > NAME_MAX) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}

// The file path of an item, or "" (errno EINVAL) when area or name is bad.
std::string item_path(int area, const char *name) {
  if (area == STORAGE_AREA_ITEMS && valid_item_name(name)) {
    return std::string(em_paths::kStorageDir) + "/" + name;
  }
  if (area == STORAGE_AREA_PATH && name != nullptr && name[0] == '/' &&
      strnlen(name, PATH_MAX) < PATH_MAX) {
    return name;
  }
  errno = EINVAL;
  return "";
}

int open_read(const std::string &path, storage_handle *h) {
  h->read_fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!h->read_fd.valid()) return -1;
  return 0;
}

// Area 7 write: the mode of the new content, which replaces the file whole
// and creates it when missing: 0600 with O_CREAT (a private file), else
// 0644. The permission class thus travels with every whole-file write.
int path_write_mode(const std::string &path, int flags, mode_t *mode) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return -1;
    *mode = (flags & O_CREAT) ? kItemMode : kNewFileMode;
    return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;  // as open(O_NOFOLLOW): a link is not replaced
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  *mode = (flags & O_CREAT) ? kItemMode : kNewFileMode;
  return 0;
}

}  // namespace

extern "C" int storage_open(int area, const char *name, int mode, storage_handle **out) {
  if (out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  *out = nullptr;
  std::string path = item_path(area, name);
  if (path.empty()) return -1;
  auto h = std::make_unique<storage_handle>();

  if (area == STORAGE_AREA_ITEMS) {
    if (mode == STORAGE_MODE_READ) {
      if (open_read(path, h.get()) != 0) return -1;
    } else if (mode == STORAGE_MODE_WRITE) {
      if (em_platform::make_dirs(em_paths::kStorageDir, 0700) != 0) return -1;
      if (h->file.begin(path, kItemMode) != 0) return -1;
      h->writing = true;
    } else {
      errno = EINVAL;
      return -1;
    }
  } else {
    const int access = mode & O_ACCMODE;
    if (mode & ~(O_ACCMODE | O_CREAT)) {
      errno = EINVAL;
      return -1;
    }
    if (access == O_RDONLY) {
      if (open_read(path, h.get()) != 0) return -1;
    } else {
      mode_t file_mode = kNewFileMode;
      if (path_write_mode(path, mode, &file_mode) != 0) return -1;
      if (h->file.begin(path, file_mode) != 0) return -1;
      h->writing = true;
    }
  }
  *out = h.release();
  return 0;
}

extern "C" FILE *storage_stream(storage_handle *h) {
  if (h == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (h->stream != nullptr) return h->stream;
  if (h->writing) {
    em_platform::UniqueFd fd(dup(h->file.fd()));
    if (!fd.valid()) return nullptr;
    h->stream = fdopen(fd.get(), "w");
    if (h->stream != nullptr) fd.release();  // owned by the stream now
  } else {
    h->stream = fdopen(h->read_fd.get(), "r");
    if (h->stream != nullptr) h->read_fd.release();  // owned by the stream now
  }
  return h->stream;
}

extern "C" int storage_write_all(storage_handle *h, const void *data, size_t size) {
  if (h == nullptr || !h->writing || (data == nullptr && size > 0)) {
    errno = EINVAL;
    return -1;
  }
  if (h->error != 0) {
    errno = h->error;
    return -1;
  }
  // Keep the order of bytes already written through the stream.
  if (h->stream != nullptr && std::fflush(h->stream) != 0) {
    h->error = errno;
    return -1;
  }
  if (h->file.write(data, size) != 0) {
    h->error = errno;
    return -1;
  }
  return 0;
}

extern "C" int storage_close(storage_handle *h) {
  if (h == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::unique_ptr<storage_handle> owned(h);
  if (!h->writing) {
    if (h->stream != nullptr) std::fclose(h->stream);
    return 0;  // read_fd, if the stream never took it, goes with the handle
  }
  const int entry_errno = errno;  // a failed stream write left its reason here
  int error = h->error;
  if (h->stream != nullptr) {
    if (std::fflush(h->stream) != 0) {
      if (error == 0) error = errno;
    } else if (std::ferror(h->stream) && error == 0) {
      error = entry_errno != 0 ? entry_errno : EIO;
    }
    if (std::fclose(h->stream) != 0 && error == 0) error = errno;
    h->stream = nullptr;
  }
  if (error != 0) {
    h->file.abort();
    errno = error;
    return -1;
  }
  return h->file.commit();
}

extern "C" void storage_abort(storage_handle *h) {
  if (h == nullptr) return;
  std::unique_ptr<storage_handle> owned(h);
  if (h->stream != nullptr) std::fclose(h->stream);
  h->read_fd.reset();
  h->file.abort();
}

extern "C" int storage_exists(int area, const char *name) {
  std::string path = item_path(area, name);
  if (path.empty()) return 0;
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

extern "C" int storage_get_str(int area, const char *name, char **out) {
  if (out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  *out = nullptr;
  std::string path = item_path(area, name);
  if (path.empty()) return -1;
  em_platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return -1;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    if (text.size() + size_t(n) > size_t(INT_MAX) - 1) {
      errno = EFBIG;
      return -1;
    }
    text.append(buf, size_t(n));
  }
  fd.reset();
  char *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (copy == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  *out = copy;
  return int(text.size());
}

extern "C" char *storage_get_path(int area, const char *name) {
  std::string path = item_path(area, name);
  if (path.empty()) return nullptr;
  char *copy = strdup(path.c_str());
  if (copy == nullptr) errno = ENOMEM;
  return copy;
}
