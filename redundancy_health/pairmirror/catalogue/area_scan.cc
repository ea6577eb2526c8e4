#include "redundancy_health/pairmirror/catalogue/area_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "redundancy_health/pairmirror/catalogue/digest_cache.h"
#include "redundancy_health/pairmirror/catalogue/digest_file.h"
#include "redundancy_health/pairmirror/catalogue/digest_file_format.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/catalogue/scan_failure.h"
#include "redundancy_health/pairmirror/catalogue/sha1_chunk.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/frame/diag_params.h"
#include "redundancy_health/pairmirror/frame/stats.h"

namespace {

// Areas in scan order; their letters come from area_code_letter().
constexpr uint32_t kScanOrder[] = {kAreaShared, kAreaSharedVolatile, kAreaOwn, kAreaPeerMirror};

// Reads up to `size` bytes, stopping early only at the end of the file:
// after a read of 0 bytes, or after a short read that reached `file_size`
// (the size the scan saw), which on a regular file is the end. Returns the
// count, or -1 with errno set.
ssize_t read_chunk(int fd, uint8_t *buf, size_t size, uint64_t offset, uint64_t file_size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += size_t(n);
    if (offset + got >= file_size) break;
  }
  return ssize_t(got);
}

// Opens a directory below an area root without following a symbolic link
// swapped in since its lstat.
DIR *open_scan_dir(const char *dir_path, int depth) {
  if (depth == 0) return opendir(dir_path);
  em_platform::UniqueFd fd(open(dir_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  DIR *dir = fdopendir(fd.get());
  if (dir != nullptr) fd.release();  // the stream owns it now
  return dir;
}

// Lists the chunk [begin, end) of the file `path` of `area` with its digest.
file_entry *push_chunk(file_entry **list, uint32_t area, const char *path, char letter,
                       const struct stat &st, uint32_t begin, uint32_t end,
                       const uint8_t sha1[kSha1Size]) {
  file_entry *chunk = new_file_entry(area, nullptr, path);
  chunk->begin_offs = begin;
  chunk->end_offs = end;
  chunk->file_size = uint32_t(st.st_size);
  chunk->is_private = is_private_mode(st.st_mode);
  sha1_to_hex(sha1, chunk->digest);
  compute_xmit_line(chunk, letter);
  push_file_entry(list, chunk);
  return chunk;
}

// Lists a small file from the digest cache, as scan_file would after reading
// it. False when the cache holds no trusted entry for it, or when an error
// injection asks for the file to be opened.
bool list_from_digest_cache(file_entry **list, EVP_MD_CTX *mdctx, uint32_t area, char letter,
                            const char *path, const struct stat &st) {
  uint8_t sha1[kSha1Size];
  if (uint64_t(st.st_size) > kDigestCacheMaxSize || !digest_cache_lookup(st, sha1)) return false;
  if (have_error_injection(g_diag_params.fail_scan_path, path)) return false;
  const uint32_t size = uint32_t(st.st_size);
  const uint32_t first_end = size < kDataChunkSize ? size : kDataChunkSize;
  push_chunk(list, area, path, letter, st, 0, first_end, sha1);
  if (size == kDataChunkSize) {
    compute_sha1(mdctx, nullptr, 0, sha1);  // the empty chunk that ends such a file
    push_chunk(list, area, path, letter, st, size, size, sha1);
  }
  return true;
}

// The names of one directory, read before any of them is looked at: one
// buffer of NUL-terminated names.
struct dir_names {
  std::vector<char> text;
  std::vector<uint32_t> starts;
  bool has_digest_files = false;
  int read_error = 0;  // errno of a failed read

  void add(const char *name) {
    starts.push_back(uint32_t(text.size()));
    text.insert(text.end(), name, name + std::strlen(name) + 1);
  }
  const char *operator[](size_t i) const { return text.data() + starts[i]; }
};

// Reads every name of `dir` but ".", ".." and those of a client's
// temporary files.
void read_names(DIR *dir, dir_names *names) {
  for (;;) {
    errno = 0;
    const dirent *de = readdir(dir);
    if (de == nullptr) {
      names->read_error = errno;
      return;
    }
    const char *name = de->d_name;
    if ((name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) ||
        strncmp(name, kTempUpdatePrefix, sizeof kTempUpdatePrefix - 1) == 0) {
      continue;
    }
    if (strncmp(name, digest_file::kPrefix, digest_file::kPrefixLen) == 0)
      names->has_digest_files = true;
    names->add(name);
  }
}

// The scan that must leave the areas unchanged, and whether it met a file
// that a full scan would change. Sync thread only.
bool g_keep_areas = false;
bool g_would_change = false;

}  // namespace

bool scan_keeps_areas() {
  return g_keep_areas;
}

void scan_would_change_areas() {
  g_would_change = true;
}

bool scan_all_areas_unchanged(sync_context *ctx, file_entry **list, bool for_comparison) {
  g_keep_areas = true;
  g_would_change = false;
  scan_all_areas(ctx, list, for_comparison);
  const bool would_change = g_would_change;
  g_keep_areas = false;
  g_would_change = false;
  return !would_change;
}

void scan_all_areas(sync_context *ctx, file_entry **list, bool for_comparison) {
  digest_context mdctx = make_digest_context();
  digest_cache_begin_scan();
  for (uint32_t area : kScanOrder) {
    if (g_would_change) break;
    scan_dir(ctx, list, mdctx.get(), area, area_code_letter(area, for_comparison), kAreaRoots[area],
             0);
  }
  digest_cache_end_scan();
}

void scan_dir(sync_context *ctx, file_entry **list, EVP_MD_CTX *mdctx, uint32_t area, char letter,
              const char *dir_path, int depth) {
  if (depth > kMaxScanDepth) {
    record_scan_failure(ctx, "maximum directory depth exceeded in '%s'", dir_path);
    return;
  }
  DIR *dir = open_scan_dir(dir_path, depth);
  if (dir == nullptr) {
    record_scan_failure(ctx, "could not open directory (%s): %s", strerror(errno), dir_path);
    return;
  }
  // The names are read first: a directory that holds no digest file spares
  // every data file in it the lookup of its own.
  dir_names names;
  read_names(dir, &names);

  // The full path of each name: the directory without its trailing "/"s,
  // one "/", the name.
  std::string path(dir_path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += '/';
  const size_t dir_len = path.size();
  for (size_t i = 0; i < names.starts.size(); i++) {
    if (g_would_change) break;
    const char *name = names[i];
    path.resize(dir_len);
    path += name;
    struct stat st;
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      record_scan_failure(ctx, "call to lstat failed for path (%s): %s", strerror(errno),
                          path.c_str());
    } else if (S_ISREG(st.st_mode)) {
      if (!check_digest_file(ctx, list, area, letter, dir_path, name, st, dirfd(dir),
                             names.has_digest_files) &&
          !list_from_digest_cache(list, mdctx, area, letter, path.c_str(), st)) {
        scan_file(ctx, list, mdctx, area, letter, path.c_str(), st, dirfd(dir));
      }
    } else if (S_ISDIR(st.st_mode)) {
      scan_dir(ctx, list, mdctx, area, letter, path.c_str(), depth + 1);
    }
    // Anything else (symbolic links, devices, FIFOs, sockets) is ignored.
  }
  if (names.read_error != 0) {
    record_scan_failure(ctx, "failed to read directory (%s): %s", strerror(names.read_error),
                        dir_path);
  }
  EM_CHECK_CLOSE(closedir(dir));
}

void scan_file(sync_context *ctx, file_entry **list, EVP_MD_CTX *mdctx, uint32_t area, char letter,
               const char *path, const struct stat &st, int dir_fd) {
  if (g_keep_areas && uint64_t(st.st_size) > digest_file::kMinDataSize) {
    scan_would_change_areas();  // its digest file would be written
    return;
  }
  const char *name = strrchr(path, '/') + 1;
  em_platform::UniqueFd data_file;
  int data_error = 0;
  const int64_t taken_ns = wall_clock_ns();  // before any byte is read
  if (have_error_injection(g_diag_params.fail_scan_path, path)) {
    data_error = errno;  // EDOM
  } else if (uint64_t(st.st_size) > UINT32_MAX) {
    data_error = EOVERFLOW;  // offsets are 32-bit
  } else {
    // A symbolic link or FIFO swapped in since the lstat is neither followed
    // nor waited on.
    data_file.reset(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!data_file.valid()) data_error = errno;
  }

  digest_file_writer digest;
  if (uint64_t(st.st_size) > digest_file::kMinDataSize) digest.begin(dir_fd, path, st, taken_ns);

  if (!data_file.valid()) {
    record_scan_failure(ctx, "could not open file (%s): %s", strerror(data_error), path);
    digest.finish(ctx, data_error);
    return;
  }

  uint8_t *buf = ctx->data_chunk_buf;
  uint32_t offset = 0;
  uint8_t first_sha1[kSha1Size];
  for (;;) {
    ssize_t n = read_chunk(data_file.get(), buf, kDataChunkSize, offset, uint64_t(st.st_size));
    if (n < 0) {
      data_error = errno;
      record_scan_failure(ctx, "could not read file (%s): %s", strerror(data_error), path);
      break;
    }
    stats.n_filesys_bytes_scanned += n;
    uint8_t sha1[kSha1Size];
    compute_sha1(mdctx, buf, size_t(n), sha1);
    if (offset == 0) std::memcpy(first_sha1, sha1, kSha1Size);
    const file_entry *chunk =
        push_chunk(list, area, path, letter, st, offset, offset + uint32_t(n), sha1);
    offset += uint32_t(n);
    digest.add_chunk(*chunk);
    stats.n_filesys_chunks_scanned++;
    if (size_t(n) < kDataChunkSize) break;  // this read saw the end of the file
  }
  stats.n_filesys_files_scanned++;
  EM_CHECK_CLOSE_AS("close(data_file)", data_file.close());
  digest.finish(ctx, data_error);
  // A small file read whole, as big as its status said, goes to the cache.
  if (data_error == 0 && uint64_t(st.st_size) <= kDigestCacheMaxSize && offset == st.st_size)
    digest_cache_store(st, taken_ns, first_sha1);
}
