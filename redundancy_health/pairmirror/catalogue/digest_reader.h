// Reading a digest file's text (format: digest_file_format.h) without any
// side effect: the header is checked against the data file's status and
// each chunk line is parsed and checked against the chunking of the file.
// Pure; any thread. load_digest_file() turns the chunks into entries.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>

#include "redundancy_health/pairmirror/catalogue/file_entry.h"

struct digest_chunk {
  char digest[kDigestStringSize];  // 40 lowercase hexadecimal digits
  uint32_t begin_offs;
  uint32_t end_offs;
};

enum class digest_read_status {
  trusted,       // header matches, every chunk line valid, chunks cover the file
  header_unread, // the first line could not be read (errno tells why; 0 at end of file)
  bad_header,    // the first line does not parse
  stale,         // size or modification second differ from the data file's
  bad_contents,  // a chunk line does not parse or does not fit the file's chunking,
                 // or the lines end before the last chunk
  read_error,    // reading a chunk line failed (errno tells why)
};

// Reads `f` from its start. For a matching header, calls `on_chunk` for
// every valid chunk line in file order, until the first invalid one; the
// chunks already delivered stand even when the result is not `trusted`.
// `st` is the data file's status (size and st_mtime seconds compared).
digest_read_status read_digest_stream(FILE *f, const struct stat &st,
                                      const std::function<void(const digest_chunk &)> &on_chunk);
