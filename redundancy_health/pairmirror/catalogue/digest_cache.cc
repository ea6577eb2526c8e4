#include "redundancy_health/pairmirror/catalogue/digest_cache.h"

#include <cstring>
#include <vector>

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kWholeSecondGranularity = 2 * kNsPerSecond;
constexpr int64_t kMinGranularity = 10'000'000;

// Only entries that can be trusted are kept: whether the change time is
// old enough is known when the entry is taken, and a lookup requires the
// same change time.
struct cached_digest {
  uint64_t dev;
  uint64_t ino;  // 0: a free slot (no file has inode 0)
  int64_t mtime_ns;
  int64_t ctime_ns;
  uint32_t size;
  uint32_t generation;  // of the last scan that used the entry
  uint8_t sha1[kSha1Size];
};
static_assert(sizeof(cached_digest) <= 64, "a slot fits in 64 bytes");

// Open addressing with linear probing: one lookup per file of every scan
// touches one or a few neighbouring slots instead of a chain of nodes. The
// table has a power-of-two number of slots and is at most 4/5 full (the
// most files held then take 65,536 slots, 4 MiB).
std::vector<cached_digest> g_slots;
size_t g_count = 0;
uint32_t g_generation = 0;
constexpr size_t kMinSlots = 64;

// Whether `n` entries fit in `slots` slots.
bool fits(size_t n, size_t slots) {
  return 5 * n <= 4 * slots;
}

// Files made together mostly have neighbouring inode numbers, and a scan
// meets them one after the other: each run of 64 inode numbers keeps to
// one block of 64 slots (one 4 KiB page), placed by a hash of the run and
// the device.
constexpr unsigned kRunBits = 6;
static_assert(kMinSlots >= size_t(1) << kRunBits);

size_t home_slot(uint64_t dev, uint64_t ino) {
  const uint64_t h = ((ino >> kRunBits) ^ dev * 0xff51afd7ed558ccdull) * 0x9e3779b97f4a7c15ull;
  const uint64_t run_mask = (uint64_t(1) << kRunBits) - 1;
  return size_t((h >> 32) << kRunBits | (ino & run_mask)) & (g_slots.size() - 1);
}

// The slot of the file (dev, ino), or of the free slot where it would go.
// The table must have slots.
cached_digest &slot_of(uint64_t dev, uint64_t ino) {
  const size_t mask = g_slots.size() - 1;
  for (size_t i = home_slot(dev, ino);; i = (i + 1) & mask) {
    cached_digest &s = g_slots[i];
    if (s.ino == 0 || (s.ino == ino && s.dev == dev)) return s;
  }
}

// Puts every entry for which `keep` holds into a table of `slots` slots.
template <typename Keep>
void rebuild(size_t slots, Keep keep) {
  std::vector<cached_digest> old(slots);
  old.swap(g_slots);
  g_count = 0;
  for (const cached_digest &c : old) {
    if (c.ino == 0 || !keep(c)) continue;
    slot_of(c.dev, c.ino) = c;
    g_count++;
  }
}

// Frees the slot `s` of the table and moves later entries of its probe run
// back, so that each stays reachable from its home slot.
void erase_slot(cached_digest *s) {
  const size_t mask = g_slots.size() - 1;
  size_t hole = size_t(s - g_slots.data());
  for (size_t i = (hole + 1) & mask; g_slots[i].ino != 0; i = (i + 1) & mask) {
    const size_t home = home_slot(g_slots[i].dev, g_slots[i].ino);
    // The entry at i may move to the hole unless its home lies cyclically
    // in (hole, i].
    const bool home_after_hole =
        hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (home_after_hole) continue;
    g_slots[hole] = g_slots[i];
    hole = i;
  }
  g_slots[hole] = cached_digest{};
  g_count--;
}

bool same_file_times(const cached_digest &c, const struct stat &st) {
  return c.size == uint32_t(st.st_size) && c.mtime_ns == to_ns(st.st_mtim) &&
         c.ctime_ns == to_ns(st.st_ctim);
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
  size_t used = 0;
  for (const cached_digest &c : g_slots)
    if (c.ino != 0 && c.generation == g_generation) used++;
  if (used == g_count) return;
  size_t slots = kMinSlots;
  while (!fits(used, slots)) slots *= 2;
  rebuild(slots, [](const cached_digest &c) { return c.generation == g_generation; });
}

bool digest_cache_lookup(const struct stat &st, uint8_t sha1[kSha1Size]) {
  if (uint64_t(st.st_size) > kDigestCacheMaxSize || g_count == 0 || st.st_ino == 0) return false;
  cached_digest &c = slot_of(uint64_t(st.st_dev), uint64_t(st.st_ino));
  if (c.ino == 0 || !same_file_times(c, st))
    return false;  // unknown or changed: the scan reads it and stores a new entry
  c.generation = g_generation;
  std::memcpy(sha1, c.sha1, kSha1Size);
  return true;
}

void digest_cache_store(const struct stat &st, int64_t taken_ns, const uint8_t sha1[kSha1Size]) {
  if (uint64_t(st.st_size) > kDigestCacheMaxSize || st.st_ino == 0) return;
  const uint64_t dev = uint64_t(st.st_dev), ino = uint64_t(st.st_ino);
  // Racy (a change in the tick of the read would keep these times) or the
  // clock went back: not kept, so the next scan reads the file again.
  if (changed_since(st, taken_ns)) {
    if (g_count == 0) return;
    cached_digest &old = slot_of(dev, ino);
    if (old.ino != 0) erase_slot(&old);
    return;
  }
  if (g_slots.empty()) g_slots.resize(kMinSlots);
  cached_digest *c = &slot_of(dev, ino);
  if (c->ino == 0) {
    if (g_count >= kDigestCacheMaxEntries) return;
    if (!fits(g_count + 1, g_slots.size())) {
      rebuild(2 * g_slots.size(), [](const cached_digest &) { return true; });
      c = &slot_of(dev, ino);
    }
    c->dev = dev;
    c->ino = ino;
    g_count++;
  }
  c->mtime_ns = to_ns(st.st_mtim);
  c->ctime_ns = to_ns(st.st_ctim);
  c->size = uint32_t(st.st_size);
  c->generation = g_generation;
  std::memcpy(c->sha1, sha1, kSha1Size);
}

void digest_cache_clear() {
  std::vector<cached_digest>().swap(g_slots);
  g_count = 0;
}

size_t digest_cache_size() {
  return g_count;
}
