#include "redundancy_health/pairmirror/protocol/area_paths.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"

namespace {

constexpr std::string_view kRunAlias = "/run";
constexpr std::string_view kRun = "/var/run";

// Calls `fn(path_so_far, is_last)` for each component of `relative_path`
// below the root of `area`, stopping when it returns false.
template <typename Fn>
void for_each_component(uint32_t area, const char *relative_path, Fn fn) {
  std::string path = kAreaRoots[area];
  const char *p = relative_path;
  while (*p) {
    const char *slash = std::strchr(p, '/');
    size_t len = slash ? size_t(slash - p) : std::strlen(p);
    path.append(p, len);
    bool last = !slash || !slash[1];
    if (!fn(path, last) || last) return;
    path.push_back('/');
    p = slash + 1;
  }
}

int remove_one(const char *path, const struct stat *, int, FTW *) {
  return std::remove(path) == 0 ? 0 : errno;
}

// Removes `path` and everything below it; links are removed, not followed.
int remove_tree(const std::string &path) {
  int r = nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  if (r == -1) return errno;
  return r;
}

}  // namespace

std::string canonical_path(const char *path) {
  if (!path || path[0] != '/') return "";
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out.push_back('/');
    out.append(part);
  }
  if (out.empty()) return "/";
  if (out.compare(0, kRunAlias.size(), kRunAlias) == 0 &&
      (out.size() == kRunAlias.size() || out[kRunAlias.size()] == '/'))
    out.replace(0, kRunAlias.size(), kRun);
  return out;
}

area_path_error resolve_area_path(const char *path, bool last_may_be_link, area_path *out) {
  std::string canonical = canonical_path(path);
  for (uint32_t area = 0; area < kAreaCount; ++area) {
    size_t n = area_root_length(area);
    if (canonical.size() <= n || canonical.compare(0, n, kAreaRoots[area]) != 0) continue;
    if (!area_path_has_no_links(area, canonical.c_str() + n, !last_may_be_link))
      return area_path_error::through_link;
    out->path = std::move(canonical);
    out->area = area;
    out->relative_offset = n;
    return area_path_error::none;
  }
  return area_path_error::outside_areas;
}

bool area_path_has_no_links(uint32_t area, const char *relative_path, bool check_last) {
  bool ok = true;
  for_each_component(area, relative_path, [&](const std::string &path, bool last) {
    if (last && !check_last) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;  // the rest does not exist yet
    if (S_ISLNK(st.st_mode)) ok = false;
    return ok;
  });
  return ok;
}

int clear_way_for_file(uint32_t area, const char *relative_path, bool *folders_found) {
  int err = 0;
  bool reached_name = false;  // every component before the file's name is a folder
  bool below_root = false;    // the file's folder is not the root itself
  for_each_component(area, relative_path, [&](const std::string &path, bool last) {
    reached_name = last;
    below_root = below_root || !last;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) err = errno;
      return false;  // nothing more below
    }
    if (S_ISLNK(st.st_mode) || (!last && !S_ISDIR(st.st_mode))) {
      if (unlink(path.c_str()) != 0) err = errno;
      reached_name = false;
      return false;
    }
    if (last && S_ISDIR(st.st_mode)) err = remove_tree(path);
    return true;
  });
  // A folder below the root was found, so the root is there as well.
  if (folders_found) *folders_found = err == 0 && reached_name && below_root;
  return err;
}

int delete_area_file(uint32_t area, const char *relative_path, const char *path) {
  bool folders_ok = true;
  for_each_component(area, relative_path, [&](const std::string &p, bool last) {
    if (last) return false;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return false;
    folders_ok = S_ISDIR(st.st_mode);
    return folders_ok;
  });
  if (!folders_ok) return 0;
  if (unlink(path) == 0 || errno == ENOENT || errno == ENOTDIR || errno == EISDIR) return 0;
  return errno;
}
