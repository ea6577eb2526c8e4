// Guards for file operations that messages from the peer drive: they must
// stay inside the replicated areas. The scan never lists symbolic links,
// so a link is never legitimate content below an area root.
#pragma once

#include <cstdint>

// True when no existing component of `relative_path` below the root of
// `area` (the last one included) is a symbolic link. Components that do not
// exist yet are fine (they will be created as directories or files).
bool area_path_has_no_links(uint32_t area, const char *relative_path);
