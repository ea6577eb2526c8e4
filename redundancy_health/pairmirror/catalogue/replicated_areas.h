// The four replicated areas and the letters that name them in listing
// lines. Constant tables; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The areas by index. The index travels in update messages and orders
// listings, so the values are fixed.
enum replicated_area : uint32_t {
  kAreaShared = 0,          // the active EM's files, persistent
  kAreaOwn = 1,             // this EM's own files: only its own clients change them
  kAreaPeerMirror = 2,      // the mirror of the peer's own files
  kAreaSharedVolatile = 3,  // the active EM's files, lost at restart
};
inline constexpr uint32_t kAreaCount = 4;

// Area index -> root. Each root ends in "/" and is used verbatim as the
// prefix of every full path in that area.
inline constexpr const char *kAreaRoots[kAreaCount] = {
    "/mnt/part.persistent/replicated_by_active_em/",  // 0: shared, persistent
    "/mnt/part.persistent/replicated_by_this_em/",    // 1: this EM's own files
    "/mnt/part.persistent/replicated_by_other_em/",   // 2: mirror of the peer's
    "/var/run/replicated_by_active_em/",              // 3: shared, volatile
};

// Area index -> code letter, by listing kind.
//   local listing for comparison: A Q P V
//   listing sent to the peer:     A P Q V
inline constexpr char kCompareLetters[kAreaCount] = {'A', 'Q', 'P', 'V'};
inline constexpr char kSendLetters[kAreaCount] = {'A', 'P', 'Q', 'V'};

// The code letter of `area` (0..3) in a listing of the given kind.
constexpr char area_code_letter(uint32_t area, bool for_comparison) {
  return for_comparison ? kCompareLetters[area] : kSendLetters[area];
}

// A received letter -> the receiver's own area: "A" 0, "Q" 1, "P" 2,
// "V" 3. Returns -1 for every other letter.
constexpr int area_from_code_letter(char letter) {
  switch (letter) {
    case 'A': return 0;
    case 'Q': return 1;
    case 'P': return 2;
    case 'V': return 3;
    default: return -1;
  }
}

// The same files in the peer's numbering: the peer's area 1 (its own
// files) is our area 2 (our mirror of them) and the other way round; areas
// 0 and 3 are the same on both EMs. Its own inverse.
constexpr uint32_t mirrored_area(uint32_t area) {
  return area == kAreaOwn ? kAreaPeerMirror : area == kAreaPeerMirror ? kAreaOwn : area;
}

// True for the areas whose source is the active EM (0 and 3).
constexpr bool is_shared_area(uint32_t area) {
  return area == kAreaShared || area == kAreaSharedVolatile;
}

// Length of the root of `area` (0..3), trailing "/" included.
constexpr size_t area_root_length(uint32_t area) {
  return std::string_view(kAreaRoots[area]).size();
}

static_assert(area_from_code_letter(kCompareLetters[1]) == 1);
static_assert(area_from_code_letter(kSendLetters[1]) == 2);
