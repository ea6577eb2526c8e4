// Storage: area 7 (whole files by full path) and area 2 (named items in the
// platform's storage folder).
#pragma once

#include <cstdio>

inline constexpr int STORAGE_AREA_ITEMS = 2;
inline constexpr int STORAGE_AREA_PATH = 7;

// Open modes. Area 7 takes open(2)-style flags:
inline constexpr int STORAGE_PATH_WRITE = 0x02;          // O_RDWR: write, created 0644
inline constexpr int STORAGE_PATH_WRITE_PRIVATE = 0x42;  // O_RDWR|O_CREAT: created 0600
// Area 2 takes:
inline constexpr int STORAGE_MODE_READ = 1;
inline constexpr int STORAGE_MODE_WRITE = 2;

extern "C" {
struct storage_handle;

// Area 7: `name` is an absolute path; writing goes to a temp file in the
// same folder, which storage_close fsyncs and renames over the path (the
// old content stays intact on any failure). Area 2: `name` is an item name
// (no '/', not "." or "..", not empty, at most 255 bytes); mode 1 reads, 2
// writes (same temp-file-and-rename rule; items are created 0600).
// Returns 0 with *out set, or -1 with errno.
int storage_open(int area, const char *name, int mode, storage_handle **out);
// Writes all `size` bytes. Returns 0, or -1 with errno.
int storage_write_all(storage_handle *h, const void *data, size_t size);
// The handle as a standard stream (area 2), for fread/fprintf.
FILE *storage_stream(storage_handle *h);
// Completes the write (fsync, rename) or ends the read, and frees the
// handle. Returns 0 when the item is complete, -1 with errno otherwise (a
// failed write leaves the old content and removes the temp file).
int storage_close(storage_handle *h);
// Abandons a write: the temp file is removed and the old content stays.
void storage_abort(storage_handle *h);

// Non-zero when the item exists.
int storage_exists(int area, const char *name);
// Reads the whole item into a new NUL-terminated text (*out, caller frees).
// Returns -1 with errno on failure, else the length.
int storage_get_str(int area, const char *name, char **out);
// The file path of the item, malloc'd for the caller; NULL with errno for an
// invalid name.
char *storage_get_path(int area, const char *name);
}
