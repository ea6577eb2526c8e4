#include "redundancy_health/pairmirror/catalogue/digest_reader.h"

#include <cerrno>
#include <cstring>

#include "redundancy_health/pairmirror/catalogue/digest_file_format.h"

using namespace digest_file;

namespace {

inline constexpr uint32_t kChunkSize = 65536;

// Checks one chunk against the chunking of a file of `file_size` bytes:
// chunks follow each other from offset 0, every chunk but the last holds
// 65,536 bytes, and the last (shorter, possibly empty) one ends at the file
// size. `*next_begin` is where the next chunk must start; `*complete` is set
// by the last chunk, after which no line may follow.
bool chunk_fits(const digest_chunk &c, uint32_t file_size, uint32_t *next_begin, bool *complete) {
  if (*complete || c.begin_offs != *next_begin || c.end_offs < c.begin_offs) return false;
  if (strlen(c.digest) != listing_line::kDigestHexLen) return false;
  for (const char *p = c.digest; *p != '\0'; p++) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  uint32_t length = c.end_offs - c.begin_offs;
  if (length > kChunkSize || c.end_offs > file_size) return false;
  if (length < kChunkSize) {
    if (c.end_offs != file_size) return false;
    *complete = true;
  }
  *next_begin = c.end_offs;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Parses `n` lowercase hex digits; false if any is not one.
bool parse_hex(const char *p, size_t n, uint32_t *out) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; i++) {
    int d = hex_value(p[i]);
    if (d < 0) return false;
    v = v << 4 | uint32_t(d);
  }
  *out = v;
  return true;
}

// The line exactly as the writer makes it (kChunkFormat): 40 lowercase hex
// digits, a space, 8, a space, 8, a line feed. For such a line the result
// is the one kChunkScanFormat gives, without the cost of sscanf; any other
// line is left to sscanf.
bool parse_canonical_chunk_line(const char *line, digest_chunk *c) {
  constexpr size_t kHex = listing_line::kDigestHexLen;
  if (strlen(line) != kChunkLineLen || line[kHex] != ' ' || line[kHex + 9] != ' ' ||
      line[kChunkLineLen - 1] != '\n') {
    return false;
  }
  for (size_t i = 0; i < kHex; i++) {
    if (hex_value(line[i]) < 0) return false;
  }
  if (!parse_hex(line + kHex + 1, 8, &c->begin_offs) ||
      !parse_hex(line + kHex + 10, 8, &c->end_offs)) {
    return false;
  }
  memcpy(c->digest, line, kHex);
  c->digest[kHex] = '\0';
  return true;
}

}  // namespace

digest_read_status read_digest_stream(FILE *f, const struct stat &st,
                                      const std::function<void(const digest_chunk &)> &on_chunk) {
  char line[kLineBufferSize];
  char line_feed[2];
  errno = 0;
  if (fgets(line, sizeof line, f) == nullptr) return digest_read_status::header_unread;
  unsigned size = 0;
  long long mtime = 0;
  if (sscanf(line, kHeaderScanFormat, &size, &mtime, line_feed) != 3) {
    return digest_read_status::bad_header;
  }
  if (off_t(size) != st.st_size || mtime != (long long)st.st_mtime) {
    return digest_read_status::stale;
  }

  bool complete = false;
  uint32_t next_begin = 0;
  errno = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    digest_chunk c{};
    bool parsed = parse_canonical_chunk_line(line, &c) ||
                  sscanf(line, kChunkScanFormat, c.digest, &c.begin_offs, &c.end_offs,
                         line_feed) == 4;
    if (!parsed || !chunk_fits(c, size, &next_begin, &complete)) {
      return digest_read_status::bad_contents;
    }
    on_chunk(c);
    errno = 0;
  }
  if (ferror(f)) return digest_read_status::read_error;
  // Lines that end before the last chunk: a digest file cut short, say by a
  // crash while it was written.
  return complete ? digest_read_status::trusted : digest_read_status::bad_contents;
}
