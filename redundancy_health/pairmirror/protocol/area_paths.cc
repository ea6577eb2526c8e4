#include "redundancy_health/pairmirror/protocol/area_paths.h"

#include <sys/stat.h>

#include <string>

#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"

bool area_path_has_no_links(uint32_t area, const char *relative_path) {
  std::string path = kAreaRoots[area];
  const char *p = relative_path;
  while (*p) {
    const char *slash = p;
    while (*slash && *slash != '/') ++slash;
    path.append(p, size_t(slash - p));
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return true;  // the rest does not exist yet
    if (S_ISLNK(st.st_mode)) return false;
    if (!*slash) break;
    path.push_back('/');
    p = slash + 1;
  }
  return true;
}
