#include "redundancy_health/pairmirror/catalogue/file_entry.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"

namespace {

// An entry, its path and room for its listing line share one allocation:
// the entry, then `path` with its NUL, then the room, which holds a line
// whose digest has at most 40 characters (every line the scan renders) and
// its NUL. A longer line (a peer's, with wider fields) gets its own
// allocation.
size_t line_room_size(size_t relative_len) {
  return listing_line::kFixedLen + relative_len + 1;
}

// The room of `entry`, whose relative path has `relative_len` characters.
char *line_room(const file_entry *entry, size_t relative_len) {
  return const_cast<char *>(entry->relative_path) + relative_len + 1;
}

// Where a listing line of `len` characters for `entry` goes: the entry's
// room when it fits, else an allocation of its own. `relative_len` is the
// length of the entry's relative path.
char *line_storage(const file_entry *entry, size_t len, size_t relative_len) {
  char *line = len < line_room_size(relative_len) ? line_room(entry, relative_len)
                                                  : static_cast<char *>(malloc(len + 1));
  EM_CHECK_NOT_NULL(line);
  return line;
}

}  // namespace

file_entry *new_file_entry(uint32_t area, const char *directory, const char *name) {
  const char *root_path = area < kAreaCount ? kAreaRoots[area] : nullptr;
  EM_CHECK_NOT_NULL(root_path);

  size_t dir_len = 0;
  size_t name_len = strlen(name);
  size_t path_len = name_len;
  if (directory != nullptr) {
    dir_len = strlen(directory);
    while (dir_len > 0 && directory[dir_len - 1] == '/') dir_len--;
    path_len = dir_len + 1 + name_len;
  }
  const size_t root_len = strlen(root_path);
  const size_t relative_len = path_len >= root_len ? path_len - root_len : 0;
  const size_t size = sizeof(file_entry) + path_len + 1 + line_room_size(relative_len);
  auto *entry = static_cast<file_entry *>(calloc(1, size));
  EM_CHECK_NOT_NULL(entry);
  entry->area = area;
  entry->is_local = 1;
  entry->update_type = PUSH_NOP;

  entry->path = reinterpret_cast<char *>(entry + 1);
  if (directory != nullptr) {
    memcpy(entry->path, directory, dir_len);
    entry->path[dir_len] = '/';
    memcpy(entry->path + dir_len + 1, name, name_len + 1);
  } else {
    memcpy(entry->path, name, name_len + 1);
  }

  int r = path_len >= root_len ? strncmp(entry->path, root_path, root_len) : -1;
  EM_CHECK(0 == r);
  entry->relative_path = entry->path + root_len;
  return entry;
}

void set_xmit_line(file_entry *entry, const char *line, size_t len) {
  EM_CHECK(NULL == entry->xmit_line);
  char *copy = line_storage(entry, len, strlen(entry->relative_path));
  memcpy(copy, line, len);
  copy[len] = '\0';
  entry->xmit_line = copy;
}

namespace {
// Appends `v` as eight zero-padded lowercase hexadecimal digits ("%08x").
char *put_hex8(char *out, uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 28; shift >= 0; shift -= 4) *out++ = kHex[(v >> shift) & 0xf];
  return out;
}
}  // namespace

int compute_xmit_line(file_entry *entry, char letter) {
  EM_CHECK(NULL == entry->xmit_line);
  // The line of listing_line::kFormat, built by hand: the scan renders one
  // per chunk, and this is several times cheaper than a formatted print.
  size_t digest_len = strnlen(entry->digest, sizeof entry->digest);
  size_t path_len = strlen(entry->relative_path);
  size_t len = 2 + digest_len + 1 + 8 + 1 + 8 + 3 + path_len;
  char *line = line_storage(entry, len, path_len);
  char *p = line;
  *p++ = letter;
  *p++ = ' ';
  memcpy(p, entry->digest, digest_len);
  p += digest_len;
  *p++ = ' ';
  p = put_hex8(p, entry->begin_offs);
  *p++ = ' ';
  p = put_hex8(p, entry->end_offs);
  *p++ = ' ';
  *p++ = entry->is_private ? listing_line::kPrivateLetter : listing_line::kSharedLetter;
  *p++ = ' ';
  memcpy(p, entry->relative_path, path_len + 1);
  entry->xmit_line = line;
  int r = int(len);
  EM_CHECK(r > 0);
  return r;
}

void free_file_entry(file_entry *entry) {
  if (entry == nullptr) return;
  if (entry->xmit_line != line_room(entry, std::strlen(entry->relative_path)))
    free(entry->xmit_line);
  entry->xmit_line = nullptr;
  free(entry);  // with its path and line room
}

void keep_entry_heap() {
  // Fixed values also stop the allocator from raising its thresholds on
  // its own.
  mallopt(M_TRIM_THRESHOLD, kKeptHeapBytes);
  // A 32-bit allocator takes at most 512 KiB here.
  if (mallopt(M_MMAP_THRESHOLD, kKeptHeapBytes) == 0) mallopt(M_MMAP_THRESHOLD, 512 << 10);
}

void free_file_entry_list(file_entry **head) {
  file_entry *entry = *head;
  while (entry != nullptr) {
    file_entry *next = entry->next;
    free_file_entry(entry);
    entry = next;
  }
  *head = nullptr;
}

size_t file_entry_list_length(const file_entry *head) {
  size_t n = 0;
  for (; head != nullptr; head = head->next) n++;
  return n;
}

int compare_file_entries(const void *a, const void *b) {
  return file_entry_order(*static_cast<const file_entry *const *>(a),
                          *static_cast<const file_entry *const *>(b));
}
