// Paths inside the replicated areas: the canonical form of a client's path,
// and the guards for file operations that messages from the peer drive.
// The scan never lists symbolic links, so a link is never legitimate
// content below an area root. Any thread; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A full path placed in its area.
struct area_path {
  std::string path;  // canonical full path: the area root and a non-empty rest
  uint32_t area = 0;
  size_t relative_offset = 0;  // where the part below the area root starts
  const char *relative() const { return path.c_str() + relative_offset; }
};

enum class area_path_error { none, outside_areas, through_link };

// `path` in canonical form: absolute, one "/" between components, no "."
// or ".." components (each ".." removes the component before it, as text),
// no trailing "/", and "/run" read as "/var/run". A relative path gives "".
std::string canonical_path(const char *path);

// Puts `path` in canonical form and places it in its area. outside_areas
// when the canonical path does not lie strictly below one area root;
// through_link when an existing component below the root is a symbolic
// link (the last one is exempt when `last_may_be_link`: a rename or delete
// acts on the link itself, never through it). *out is filled for none.
area_path_error resolve_area_path(const char *path, bool last_may_be_link, area_path *out);

// True when no existing component of `relative_path` below the root of
// `area` is a symbolic link (the last one is checked only when
// `check_last`). Components that do not exist yet are fine.
bool area_path_has_no_links(uint32_t area, const char *relative_path, bool check_last = true);

// Makes room for a regular file at `relative_path` in `area`, for a write
// from the peer, which owns that path: a symbolic link on the way is
// removed (never followed), a non-directory where a folder must be is
// removed, and a directory at the file's own place is removed with
// everything below it. Returns 0 or an errno value. With `folders_found`,
// tells whether every folder of the file's path (its area root included)
// was found as a folder on the way, so that none needs making.
int clear_way_for_file(uint32_t area, const char *relative_path, bool *folders_found = nullptr);

// Deletes the file at `relative_path` in `area` (full path `path`) for a
// deletion from the peer. A link at the last component is removed itself;
// a path with a link or a non-directory in a folder position, or naming a
// directory, holds no file to delete. Returns 0 (also when there was no
// such file) or an errno value.
int delete_area_file(uint32_t area, const char *relative_path, const char *path);
