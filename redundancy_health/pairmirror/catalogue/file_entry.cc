#include "redundancy_health/pairmirror/catalogue/file_entry.h"

#include <cstdlib>
#include <cstring>

#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/frame/assertions.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"

file_entry *new_file_entry(uint32_t area, const char *directory, const char *name) {
  const char *root_path = area < kAreaCount ? kAreaRoots[area] : nullptr;
  EM_CHECK_NOT_NULL(root_path);

  auto *entry = static_cast<file_entry *>(calloc(1, sizeof(file_entry)));
  EM_CHECK_NOT_NULL(entry);
  entry->area = area;
  entry->is_local = 1;
  entry->update_type = PUSH_NOP;

  if (directory != nullptr) {
    size_t dir_len = strlen(directory);
    while (dir_len > 0 && directory[dir_len - 1] == '/') dir_len--;
    size_t name_len = strlen(name);
    entry->path = static_cast<char *>(malloc(dir_len + 1 + name_len + 1));
    EM_CHECK_NOT_NULL(entry->path);
    memcpy(entry->path, directory, dir_len);
    entry->path[dir_len] = '/';
    memcpy(entry->path + dir_len + 1, name, name_len + 1);
  } else {
    entry->path = strdup(name);
    EM_CHECK_NOT_NULL(entry->path);
  }

  size_t root_len = strlen(root_path);
  int r = strncmp(entry->path, root_path, root_len);
  EM_CHECK(0 == r);
  entry->relative_path = entry->path + root_len;
  return entry;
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
  char *line = static_cast<char *>(malloc(len + 1));
  EM_CHECK_NOT_NULL(line);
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
  free(entry->xmit_line);
  entry->xmit_line = nullptr;
  free(entry->path);
  free(entry);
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
  const file_entry *ea = *static_cast<const file_entry *const *>(a);
  const file_entry *eb = *static_cast<const file_entry *const *>(b);
  if (ea->area != eb->area) return ea->area < eb->area ? -1 : 1;
  int r = strcmp(ea->relative_path, eb->relative_path);
  if (r != 0) return r;
  r = strcmp(ea->xmit_line, eb->xmit_line);
  if (r != 0) return r;
  // Local first; two entries of the same side compare equal.
  return int(eb->is_local != 0) - int(ea->is_local != 0);
}
