// Fuzzes the digest-file reader with arbitrary file contents, checked
// against a data file of 131,072 bytes (three chunks, the last empty).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "redundancy_health/pairmirror/catalogue/digest_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (f == nullptr) return 0;
  struct stat st {};
  st.st_size = 131072;
  st.st_mtime = 1700000000;
  uint32_t next = 0;
  digest_read_status status = read_digest_stream(f, st, [&](const digest_chunk &c) {
    // Every delivered chunk continues the previous one and fits the file.
    if (c.begin_offs != next || c.end_offs > 131072 || c.end_offs - c.begin_offs > 65536 ||
        strlen(c.digest) != 40) {
      __builtin_trap();
    }
    next = c.end_offs;
  });
  if (status == digest_read_status::trusted && next != 131072) __builtin_trap();
  fclose(f);
  return 0;
}
