#include "redundancy_health/pairmirror/protocol/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/result_record.h"
#include "platform/sys_ops.h"
#include "platform/unique_fd.h"
#include "redundancy_health/pairmirror/catalogue/area_scan.h"
#include "redundancy_health/pairmirror/catalogue/digest_file.h"
#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/daemon_log.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"

namespace {

// Longest part of the file's name kept in the copy's name, so that
// "TempUpdate_" + name + ".XXXXXX" stays within NAME_MAX.
constexpr size_t kMaxNameInCopy = 200;

struct file_copy {
  std::string path;                     // the file the copy replaces
  std::string tmp;                      // the copy, in the same folder
  uint32_t file_size;                   // new size of the file
  bool is_private;                      // permission class of the copy's mode
  std::map<uint32_t, uint32_t> ranges;  // chunks written: begin -> end
  int close_err = 0;  // errno value of a failed close of the copy: it is never put in place
};

// Open copies of the current exchange, and whether a chunk of it was lost.
std::vector<file_copy> g_copies;
bool g_incomplete = false;

// Closes `fd` now, if it holds a descriptor. Returns 0 or the errno value
// of a failed close, which is logged.
int close_now(em_platform::UniqueFd &fd) {
  if (!fd.valid()) return 0;
  int r = fd.close();
  if (r == 0) return 0;
  int err = errno;
  EM_CHECK_CLOSE(r);
  return err;
}

// The copy written last stays open for the next chunk, which most often
// belongs to the same file: the copy named g_open_tmp, open on g_open_fd.
// It is closed when another copy is written, and when it is put in place
// or removed; a failed close keeps that copy from being put in place.
std::string g_open_tmp;
em_platform::UniqueFd g_open_fd;

std::vector<file_copy>::iterator find_copy(const char *path) {
  return std::find_if(g_copies.begin(), g_copies.end(),
                      [&](const file_copy &c) { return c.path == path; });
}

// The range of the open copy where the chunk after the one written last
// belongs, while the copy lacks chunks: [g_next_at, g_next_at + g_next_size).
off_t g_next_at = 0;
uint32_t g_next_size = 0;

// Closes the open copy, if any. Returns 0 or the errno value of the close.
int close_open_copy() {
  g_open_tmp.clear();
  g_next_size = 0;
  return close_now(g_open_fd);
}

// Makes `fd`, a descriptor of the copy c, the open copy (closing another).
void keep_open(file_copy *c, int fd) {
  if (!g_open_tmp.empty() && g_open_tmp != c->tmp) {
    std::string other = g_open_tmp;
    int err = close_open_copy();
    auto it = std::find_if(g_copies.begin(), g_copies.end(),
                           [&](const file_copy &o) { return o.tmp == other; });
    if (err != 0 && it != g_copies.end() && it->close_err == 0) it->close_err = err;
  }
  if (g_open_fd.get() == fd) return;
  EM_CHECK(!g_open_fd.valid());
  g_open_fd.reset(fd);
  g_open_tmp = c->tmp;
}

void remove_copy_file(const file_copy &c) {
  if (g_open_tmp == c.tmp) close_open_copy();  // its content goes anyway
  if (unlink(c.tmp.c_str()) != 0 && errno != ENOENT)
    daemon_log(3, false, "Could not remove temp file '%s': %s", c.tmp.c_str(),
               std::strerror(errno));
}

int write_all_at(int fd, const uint8_t *p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = em_platform::sys().pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= size_t(w);
    at += w;
  }
  return 0;
}

// Copies the first n bytes of src to dst (both at offset 0 on entry).
int copy_prefix(int src, int dst, off_t n) {
  while (n > 0) {
    ssize_t c = copy_file_range(src, nullptr, dst, nullptr, size_t(n), 0);
    if (c > 0) {
      n -= c;
      continue;
    }
    if (c == 0) return 0;  // the file shrank meanwhile: the rest stays zero
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    // No in-kernel copy here: read and write.
    std::vector<uint8_t> buf(size_t(std::min<off_t>(n, 1 << 16)));
    off_t at = lseek(dst, 0, SEEK_CUR);
    if (at < 0) return errno;
    while (n > 0) {
      ssize_t r = read(src, buf.data(), size_t(std::min<off_t>(n, off_t(buf.size()))));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errno;
      if (r == 0) return 0;
      if (int err = write_all_at(dst, buf.data(), size_t(r), at)) return err;
      at += r;
      n -= r;
    }
    return 0;
  }
  return 0;
}

// Makes the copy of c.path: the file's current content cut to c.file_size,
// its mode when its permission class is `is_private`, its owner. Returns 0
// (c.tmp names the copy, open for writing in *out) or an errno value
// (nothing is left behind).
int make_copy(file_copy *c, bool is_private, int *out) {
  size_t slash = c->path.rfind('/');
  EM_CHECK(slash != std::string::npos);
  std::string name = c->path.substr(slash + 1).substr(0, kMaxNameInCopy);
  std::string tmpl = c->path.substr(0, slash + 1) + kTempUpdatePrefix + name + ".XXXXXX";
  em_platform::UniqueFd dst(mkostemp(tmpl.data(), O_CLOEXEC));
  if (!dst.valid()) return errno;
  const int fd = dst.get();
  c->tmp = tmpl;
  *out = fd;

  mode_t mode = is_private ? 0600 : 0644;
  int err = 0;
  em_platform::UniqueFd src_file(
      open(c->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src_file.valid()) {
    // Not there yet, or a link or special file in the way: start empty.
    if (errno != ENOENT && errno != ELOOP) err = errno;
  } else {
    const int src = src_file.get();
    struct stat st;
    if (fstat(src, &st) != 0) {
      err = errno;
    } else if (S_ISREG(st.st_mode)) {
      if (is_private_mode(st.st_mode) == is_private) mode = st.st_mode & 07777;
      if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
          fchown(fd, st.st_uid, st.st_gid) != 0)
        err = errno;
      if (err == 0) err = copy_prefix(src, fd, std::min<off_t>(st.st_size, off_t(c->file_size)));
    }
    close_now(src_file);
  }
  if (err == 0 && fchmod(fd, mode) != 0) err = errno;
  if (err == 0 && ftruncate(fd, off_t(c->file_size)) != 0) err = errno;
  if (err != 0) {
    close_now(dst);
    remove_copy_file(*c);
    return err;
  }
  dst.release();  // the caller keeps the copy open
  return 0;
}

bool covers_whole_file(const file_copy &c) {
  uint32_t done = 0;
  for (const auto &[begin, end] : c.ranges) {
    if (begin > done) break;
    done = std::max(done, end);
  }
  return done >= c.file_size;
}

// The open descriptor of the copy c for writing, opened when another copy
// (or none) is open. Returns -1 with *err set on failure.
int copy_fd(file_copy *c, int *err) {
  if (g_open_tmp == c->tmp) return g_open_fd.get();
  int fd = open(c->tmp.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  keep_open(c, fd);
  return fd;
}

// Flushes and closes the copy and renames it over its file. Returns 0 or
// an errno value; on failure the copy is removed.
int put_in_place(file_copy &c) {
  int err = c.close_err;
  if (err == 0) {
    int fd = copy_fd(&c, &err);
    if (fd >= 0 && em_platform::sys().fsync(fd) != 0) err = errno;
    int close_err = g_open_tmp == c.tmp ? close_open_copy() : 0;
    if (err == 0) err = close_err;
  }
  if (err == 0) {
    // The digest file describes the old content: it goes first, so that a
    // crash in between leaves no digest file that could be trusted for the
    // new content.
    remove_stale_digest_file(c.path.c_str());
    if (em_platform::sys().rename(c.tmp.c_str(), c.path.c_str()) != 0) err = errno;
  }
  if (err != 0) remove_copy_file(c);
  return err;
}

}  // namespace

int write_chunk_to_copy(const char *path, uint32_t file_size, bool is_private, uint32_t begin,
                        const uint8_t *data, uint32_t size, bool last_of_file) {
  auto it = find_copy(path);
  if (it == g_copies.end() && size == 0) {
    // An empty chunk only sets the length (the last chunk of a file whose
    // size is a multiple of 65,536): nothing to do when it is right.
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == off_t(file_size) &&
        is_private_mode(st.st_mode) == is_private)
      return 0;
  }
  if (it == g_copies.end()) {
    file_copy c{path, "", file_size, is_private, {}};
    int fd = -1;
    if (int err = make_copy(&c, is_private, &fd)) return err;
    g_copies.push_back(std::move(c));
    it = g_copies.end() - 1;
    keep_open(&*it, fd);
  }
  file_copy &c = *it;
  // A later chunk may bring another size or permission class (the sender's
  // file changed during the exchange): the newest one counts.
  int err = 0;
  int fd = copy_fd(&c, &err);
  if (fd >= 0) {
    if (c.file_size != file_size && ftruncate(fd, off_t(file_size)) != 0)
      err = errno;
    else if (c.is_private != is_private && fchmod(fd, is_private ? 0600 : 0644) != 0)
      err = errno;
    else
      err = write_all_at(fd, data, size, off_t(begin));
  }
  if (err == 0) {
    c.file_size = file_size;
    c.is_private = is_private;
    uint32_t &end = c.ranges[begin];
    end = std::max(end, begin + size);
    if (!last_of_file && !covers_whole_file(c)) {
      uint32_t after = begin + size;
      g_next_at = off_t(after);
      g_next_size = after < file_size ? std::min(file_size - after, kMaxChunkSize) : 0;
      return 0;
    }
    err = put_in_place(c);
  } else {
    remove_copy_file(c);
    g_incomplete = true;  // a later copy of this file would lack this chunk
  }
  g_copies.erase(it);
  return err;
}

void reserve_next_chunk() {
  if (g_next_size == 0 || !g_open_fd.valid()) return;
  // Holes only, within the size: what the copy holds stays. A file system
  // that cannot do it allocates with the write, as it would anyway.
  (void)fallocate(g_open_fd.get(), FALLOC_FL_KEEP_SIZE, g_next_at, off_t(g_next_size));
  g_next_size = 0;
}

namespace {

// Identity of a file among the pushes: its area, size and path (every
// chunk of one file carries the size of the file from the same scan).
std::string push_key(const file_entry *e) {
  std::string key(reinterpret_cast<const char *>(&e->area), sizeof e->area);
  key.append(reinterpret_cast<const char *>(&e->file_size), sizeof e->file_size);
  key.append(e->path);
  return key;
}

// A push whose place matters: a chunk of a file of more than one chunk.
bool is_ordered_push(const file_entry *e) {
  return e->update_type == PUSH_REQ && e->file_size >= kMaxChunkSize;
}

struct file_pushes {
  const file_entry *final_other = nullptr;  // the file's last push of a chunk not its last
  std::vector<file_entry *> held;           // its last chunks, held back until final_other
  bool has_last = false;                    // a push of its last chunk is pending
  bool partial = false;                     // a push of part of the file is pending
};

}  // namespace

void order_last_chunks(sync_context *ctx) {
  // One pass to find each file's last push of another chunk, one pass to
  // relink: the list is long (an entry per chunk) and this runs once per
  // exchange.
  std::unordered_map<std::string, file_pushes> files;
  for (const file_entry *p = ctx->pending_updates; p; p = p->next) {
    if (!is_ordered_push(p)) continue;
    file_pushes &f = files[push_key(p)];
    if (is_last_chunk(p->begin_offs, p->end_offs, p->file_size)) {
      f.has_last = true;
    } else {
      f.final_other = p;
      if (p->begin_offs != 0 || p->end_offs != p->file_size) f.partial = true;
    }
  }
  if (files.empty()) return;
  file_entry **tail = &ctx->pending_updates;
  auto append = [&tail](file_entry *e) {
    *tail = e;
    tail = &e->next;
  };
  for (file_entry *p = ctx->pending_updates, *next; p; p = next) {
    next = p->next;
    if (!is_ordered_push(p)) {
      append(p);
      continue;
    }
    file_pushes &f = files[push_key(p)];
    if (f.final_other && is_last_chunk(p->begin_offs, p->end_offs, p->file_size)) {
      f.held.push_back(p);  // goes behind the file's other chunks
      continue;
    }
    append(p);
    if (p != f.final_other) continue;
    for (file_entry *h : f.held) append(h);
    if (f.partial && !f.has_last) {
      // The comparison left the last chunk out as unchanged: it goes all
      // the same, so that the peer knows when the file is complete.
      file_entry *l = new_file_entry(p->area, nullptr, p->path);
      l->update_type = PUSH_REQ;
      l->is_private = p->is_private;
      l->file_size = p->file_size;
      l->begin_offs = p->file_size - p->file_size % kMaxChunkSize;
      l->end_offs = p->file_size;
      append(l);
    }
    f.final_other = nullptr;
  }
  *tail = nullptr;
}

bool has_copy(const char *path) {
  return find_copy(path) != g_copies.end();
}

void mark_copies_incomplete() {
  g_incomplete = true;
}

void discard_copy(const char *path) {
  auto it = find_copy(path);
  if (it == g_copies.end()) return;
  remove_copy_file(*it);
  g_copies.erase(it);
}

int put_copies_in_place(std::string *failed_path) {
  if (g_incomplete) {
    discard_copies();
    return 0;
  }
  int first_err = 0;
  for (file_copy &c : g_copies) {
    int err = put_in_place(c);
    if (err != 0 && first_err == 0) {
      first_err = err;
      *failed_path = c.path;
    }
  }
  g_copies.clear();
  return first_err;
}

void complete_copies(sync_context *ctx) {
  if (ctx->cpg_result.failed) {
    discard_copies();
    return;
  }
  std::string failed;
  int err = put_copies_in_place(&failed);
  if (err == 0) return;
  storage_cfg_set_result(&ctx->cpg_result, RESULT_FILE_ERROR | RESULT_SYNC_ERROR,
                         "Unable to update file (%s): %s", std::strerror(err), failed.c_str());
  daemon_log(3, true, "%s", ctx->cpg_result.reason);
}

void discard_copies() {
  for (const file_copy &c : g_copies) remove_copy_file(c);
  g_copies.clear();
  g_incomplete = false;
}

int open_copy_count() {
  return int(g_copies.size());
}
