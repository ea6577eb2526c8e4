// File entries: path building, listing lines, sort order, ownership.
#include "redundancy_health/pairmirror/catalogue/file_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"

namespace {

// Lets entry_ptr release through free_file_entry: the entry comes from calloc, with its path and
// usually its line in the same block, so a plain delete would be wrong.
struct entry_deleter {
  void operator()(file_entry *e) const { free_file_entry(e); }
};
using entry_ptr = std::unique_ptr<file_entry, entry_deleter>;

// The roots are compile-time constants, so these strings can be built from them before main in any
// initialisation order.
const std::string kRoot0 = kAreaRoots[0];
const std::string kRoot3 = kAreaRoots[3];

TEST(FileEntry, PathAndRelativePathFromDirectoryOrFullName) {
  struct Case {
    uint32_t area;
    const char *directory;
    std::string name;
    std::string path;
    std::string relative;
  };
  // The second case ends its directory in three slashes: new_file_entry drops them all and adds
  // one back, so the path equals the first case's. In the third, a directory below the root leaves
  // "dir/" in the relative path. The fourth passes no directory, so its name is used as the full
  // path.
  const Case cases[] = {
      {0, kAreaRoots[0], "a.json", kRoot0 + "a.json", "a.json"},
      {0, "/mnt/part.persistent/replicated_by_active_em///", "a.json", kRoot0 + "a.json", "a.json"},
      {0, "/mnt/part.persistent/replicated_by_active_em/dir", "b.json", kRoot0 + "dir/b.json",
       "dir/b.json"},
      {3, nullptr, kRoot3 + "x/y z", kRoot3 + "x/y z", "x/y z"},
      {2, kAreaRoots[2], ".hidden", std::string(kAreaRoots[2]) + ".hidden", ".hidden"},
  };
  for (const Case &c : cases) {
    entry_ptr e(new_file_entry(c.area, c.directory, c.name.c_str()));
    EXPECT_EQ(e->path, c.path);
    EXPECT_EQ(e->relative_path, c.relative);
    EXPECT_EQ(e->area, c.area);
    EXPECT_EQ(e->is_local, 1);
    EXPECT_EQ(e->update_type, PUSH_NOP);
    EXPECT_EQ(e->matched, 0);
    EXPECT_EQ(e->xmit_line, nullptr);
    EXPECT_STREQ(e->digest, "");
  }
}

TEST(FileEntry, ListingLineLayout) {
  const std::string digest = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    char letter;
    uint32_t begin, end;
    bool is_private;
    const char *relative;
    std::string line;
  };
  // The letters vary while the entries all lie in area 1, since compute_xmit_line writes the
  // letter it is given and does not check it against the area. Offsets are in hexadecimal: 65536
  // is 00010000 and 70000 is 00011170.
  const Case cases[] = {
      {'A', 0, 0, false, "empty", "A " + digest + " 00000000 00000000 G empty"},
      {'Q', 0, 65536, true, "dir/big file", "Q " + digest + " 00000000 00010000 P dir/big file"},
      {'P', 65536, 70000, false, "dir/big file",
       "P " + digest + " 00010000 00011170 G dir/big file"},
  };
  for (const Case &c : cases) {
    entry_ptr e(new_file_entry(1, kAreaRoots[1], c.relative));
    // Copies 41 bytes, the 40 digits and the NUL, which fills the digest field exactly.
    memcpy(e->digest, digest.c_str(), digest.size() + 1);
    e->begin_offs = c.begin;
    e->end_offs = c.end;
    e->is_private = c.is_private;
    int n = compute_xmit_line(e.get(), c.letter);
    EXPECT_EQ(e->xmit_line, c.line);
    EXPECT_EQ(size_t(n), c.line.size());
    EXPECT_EQ(e->xmit_line[listing_line::kPermissionPos], c.is_private ? 'P' : 'G');
    EXPECT_STREQ(e->xmit_line + listing_line::kPathPos, c.relative);

    // The receiver's reading of the line gives the same fields back.
    char letter = 0;
    unsigned begin = 1, end = 1;
    int flag_end = -1;
    // Three, because sscanf counts neither the suppressed fields nor %n. The permission letter
    // sits at 61, so %n stores 62, and skipping one blank gives the path's start at 63.
    ASSERT_EQ(sscanf(e->xmit_line, listing_line::kScanFormat, &letter, &begin, &end, &flag_end), 3);
    EXPECT_EQ(letter, c.letter);
    EXPECT_EQ(begin, c.begin);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(size_t(flag_end) + 1, listing_line::kPathPos);
  }
}

// 0640 is private because it lacks read for others, and 0444 because it lacks write for the owner.
// 0664 and 0755 hold all the bits of 0644, and the extra ones do not matter.
TEST(FileEntry, PrivateModes) {
  EXPECT_TRUE(is_private_mode(0600));
  EXPECT_TRUE(is_private_mode(0444));
  EXPECT_TRUE(is_private_mode(0640));
  EXPECT_FALSE(is_private_mode(0644));
  EXPECT_FALSE(is_private_mode(0664));
  EXPECT_FALSE(is_private_mode(0755));
}

// The sending letters swap P and Q so that the receiver can map a letter straight to its own area:
// area 1 is sent as P, which the receiver reads as 2, its mirror of the peer's files.
TEST(FileEntry, AreaLetters) {
  EXPECT_EQ(std::string({area_code_letter(0, true), area_code_letter(1, true),
                         area_code_letter(2, true), area_code_letter(3, true)}),
            "AQPV");
  EXPECT_EQ(std::string({area_code_letter(0, false), area_code_letter(1, false),
                         area_code_letter(2, false), area_code_letter(3, false)}),
            "APQV");
  EXPECT_EQ(area_from_code_letter('A'), 0);
  EXPECT_EQ(area_from_code_letter('Q'), 1);
  EXPECT_EQ(area_from_code_letter('P'), 2);
  EXPECT_EQ(area_from_code_letter('V'), 3);
  EXPECT_EQ(area_from_code_letter('B'), -1);
  EXPECT_EQ(area_from_code_letter('G'), -1);
}

// Makes a rendered entry; `is_local` as given.
file_entry *rendered(uint32_t area, const char *relative, const char *digest, uint32_t begin,
                     bool is_local) {
  // Rendering comes last because the line is built from the digest and offsets set before it. The
  // sort needs it too, as entries with equal area and path are compared by xmit_line. The caller
  // frees the entry.
  file_entry *e = new_file_entry(area, kAreaRoots[area], relative);
  snprintf(e->digest, sizeof e->digest, "%s", digest);
  e->begin_offs = begin;
  e->end_offs = begin + 10;
  e->is_local = is_local;
  compute_xmit_line(e, area_code_letter(area, true));
  return e;
}

TEST(FileEntry, SortOrderAreaPathLineThenLocalFirst) {
  const char *d1 = "1111111111111111111111111111111111111111";
  const char *d2 = "2222222222222222222222222222222222222222";
  std::vector<file_entry *> made = {
      rendered(3, "a", d1, 0, true),     // 0: area 3 sorts after area 1 whatever the path
      rendered(1, "zz", d1, 0, true),    // 1
      rendered(1, "b", d2, 0, true),     // 2: same file as 3/4, larger digest
      rendered(1, "b", d1, 65536, false),  // 3: peer, equal line to 4
      rendered(1, "b", d1, 65536, true),   // 4: local, equal line to 3
      rendered(0, "zzz", d2, 0, false),  // 5
  };
  std::vector<file_entry *> index = made;
  std::reverse(index.begin(), index.end());
  qsort(index.data(), index.size(), sizeof(file_entry *), compare_file_entries);
  // Area 0 comes first and area 3 last. Within area 1, "b" precedes "zz". Among the "b" lines the
  // digest stands before the offsets, so d1 at 65536 sorts ahead of d2 at 0, and of the two equal
  // lines the local one, 4, leads.
  std::vector<file_entry *> expected = {made[5], made[4], made[3], made[2], made[1], made[0]};
  EXPECT_EQ(index, expected);

  // Same line, same side: equal.
  file_entry *twin = rendered(1, "b", d1, 65536, true);
  // The comparator takes the addresses of array elements, as qsort passes them, hence pointers to
  // the entry pointers.
  EXPECT_EQ(compare_file_entries(&made[4], &twin), 0);
  // Joins the others so that the loop below frees it too; index and expected merely repeat
  // pointers held in made.
  made.push_back(twin);
  for (file_entry *e : made) free_file_entry(e);
}

TEST(FileEntry, ListsPushAtHeadAndFreeEverything) {
  file_entry *list = nullptr;
  for (const char *name : {"first", "second", "third"}) {
    push_file_entry(&list, new_file_entry(0, kAreaRoots[0], name));
  }
  // Fatal on failure, because the lines below follow next twice and need three entries.
  ASSERT_EQ(file_entry_list_length(list), 3u);
  EXPECT_STREQ(list->relative_path, "third");
  EXPECT_STREQ(list->next->next->relative_path, "first");
  free_file_entry_list(&list);
  EXPECT_EQ(list, nullptr);
  free_file_entry(nullptr);  // does nothing
}

// Returns the whole log as one string, which is empty if the file cannot be opened.
std::string debug_log() {
  std::ifstream in(em_paths::kDebugLog);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The dying child is forked ("fast" style), so it writes its EXCEPTION line
// to this process's private debug log.
TEST(FileEntryDeathTest, BrokenInvariantsAbortWithTheirAssertion) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char *what;
    void (*fn)();
    const char *line;
  };
  // Area 4 is just past the last index, so no root is found. "/etc/passwd" is shorter than the
  // root of area 1, so r is set to -1 without comparing any text.
  const Case cases[] = {
      {"rendered twice",
       [] {
         file_entry *e = new_file_entry(0, kAreaRoots[0], "x");
         compute_xmit_line(e, 'A');
         compute_xmit_line(e, 'A');
       },
       "EXCEPTION: NULL == entry->xmit_line = 0"},
      {"area out of range", [] { new_file_entry(4, "/", "x"); }, "EXCEPTION: root_path is NULL"},
      {"path outside its area", [] { new_file_entry(1, "/etc", "passwd"); },
       "EXCEPTION: 0 == r = 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.fn(), "");
    // The log shows which assertion ended the child. It is not cleared between cases, so each case
    // looks for a text that differs from the others.
    EXPECT_NE(debug_log().find(c.line), std::string::npos);
  }
}

}  // namespace
