/*
 * Answers lookups from a process-wide map that is refilled when the file's stat data differs from
 * that of the last read. Each call takes the stat data first, then compares, reloads and searches
 * under one mutex. Because stat precedes the read, a file rewritten in between is stored under its
 * older identity and read again at the next call.
 */
#include "platform/em_config.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>

#include "platform/paths.h"

namespace {

struct file_id {
  dev_t dev = 0;
  ino_t ino = 0;
  // No real file has size -1, so a missing file stays distinct from an empty one.
  off_t size = -1;
  timespec mtime{};
  bool operator==(const file_id &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::mutex g_config_mutex;
file_id g_loaded_id;  // of the file last read; size -1: not present
bool g_loaded = false;
std::map<std::string, std::string> g_values;  // guarded by g_config_mutex

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

void load(std::map<std::string, std::string> &values) {
  values.clear();
  std::ifstream in(em_paths::kConfigFile);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=': "a=b=c" gives key "a" and value "b=c". A repeated key keeps its
    // last value.
    values[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
  }
}

}  // namespace

std::string em_config_value(const char *key, const char *fallback) {
  file_id id;
  struct stat st {};
  if (stat(em_paths::kConfigFile, &st) == 0) {
    id = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  }
  std::lock_guard<std::mutex> lock(g_config_mutex);
  if (!g_loaded || !(id == g_loaded_id)) {
    if (id.size >= 0) {
      load(g_values);
    } else {
      g_values.clear();
    }
    g_loaded_id = id;
    g_loaded = true;
  }
  auto it = g_values.find(key ? key : "");
  if (it == g_values.end()) return fallback ? fallback : "";
  return it->second;
}
