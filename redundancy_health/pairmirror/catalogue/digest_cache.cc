#include "redundancy_health/pairmirror/catalogue/digest_cache.h"

#include <cstring>
#include <unordered_map>

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kWholeSecondGranularity = 2 * kNsPerSecond;
constexpr int64_t kMinGranularity = 10'000'000;

struct file_key {
  uint64_t dev;
  uint64_t ino;
  bool operator==(const file_key &o) const { return dev == o.dev && ino == o.ino; }
};

struct file_key_hash {
  size_t operator()(const file_key &k) const {
    return std::hash<uint64_t>()(k.ino * 0x9e3779b97f4a7c15ull ^ k.dev);
  }
};

// Only entries that can be trusted are kept: whether the change time is
// old enough is known when the entry is taken, and a lookup requires the
// same change time.
struct cached_digest {
  int64_t mtime_ns;
  int64_t ctime_ns;
  uint32_t size;
  uint32_t generation;  // of the last scan that used the entry
  uint8_t sha1[kSha1Size];
};

std::unordered_map<file_key, cached_digest, file_key_hash> g_cache;
uint32_t g_generation = 0;

file_key key_of(const struct stat &st) {
  return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

}  // namespace

int64_t timestamp_granularity_ns(const struct stat &st) {
  if (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0) return kWholeSecondGranularity;
  static const int64_t coarse_tick = [] {
    timespec res{};
    if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return kWholeSecondGranularity;
    return to_ns(res);
  }();
  return coarse_tick > kMinGranularity ? coarse_tick : kMinGranularity;
}

int64_t to_ns(const timespec &t) {
  return int64_t(t.tv_sec) * kNsPerSecond + t.tv_nsec;
}

bool changed_since(const struct stat &st, int64_t taken_ns) {
  return to_ns(st.st_ctim) + timestamp_granularity_ns(st) >= taken_ns;
}

int64_t wall_clock_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return to_ns(now);
}

void digest_cache_begin_scan() {
  g_generation++;
}

void digest_cache_end_scan() {
  std::erase_if(g_cache, [](const auto &kv) { return kv.second.generation != g_generation; });
}

bool digest_cache_lookup(const struct stat &st, uint8_t sha1[kSha1Size]) {
  if (uint64_t(st.st_size) > kDigestCacheMaxSize) return false;
  auto it = g_cache.find(key_of(st));
  if (it == g_cache.end()) return false;
  cached_digest &c = it->second;
  if (c.size != uint32_t(st.st_size) || c.mtime_ns != to_ns(st.st_mtim) ||
      c.ctime_ns != to_ns(st.st_ctim))
    return false;  // changed: the scan reads it and stores a new entry
  c.generation = g_generation;
  std::memcpy(sha1, c.sha1, kSha1Size);
  return true;
}

void digest_cache_store(const struct stat &st, int64_t taken_ns, const uint8_t sha1[kSha1Size]) {
  if (uint64_t(st.st_size) > kDigestCacheMaxSize) return;
  const int64_t ctime_ns = to_ns(st.st_ctim);
  // Racy (a change in the tick of the read would keep these times) or the
  // clock went back: not kept, so the next scan reads the file again.
  if (changed_since(st, taken_ns)) {
    g_cache.erase(key_of(st));
    return;
  }
  auto it = g_cache.find(key_of(st));
  if (it == g_cache.end()) {
    if (g_cache.size() >= kDigestCacheMaxEntries) return;
    it = g_cache.emplace(key_of(st), cached_digest{}).first;
  }
  cached_digest &c = it->second;
  c.mtime_ns = to_ns(st.st_mtim);
  c.ctime_ns = ctime_ns;
  c.size = uint32_t(st.st_size);
  c.generation = g_generation;
  std::memcpy(c.sha1, sha1, kSha1Size);
}

void digest_cache_clear() {
  g_cache.clear();
}

size_t digest_cache_size() {
  return g_cache.size();
}
