// The initiator's comparison of its own scan with the peer's listing: what
// it queues, what it deletes here, and how equal lines pair up.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "redundancy_health/pairmirror/protocol/listing_exchange.h"
#include "redundancy_health/pairmirror/protocol/update_transfer.h"

namespace {

namespace fs = std::filesystem;

// `area` indexes kAreaRoots. `relative` is appended straight to that root, so it carries no
// leading slash.
struct local_file {
  uint32_t area;
  std::string relative, content;
};

// The line the peer sends for a chunk of `content` that begins at `begin`.
std::string peer_line(char letter, const std::string &content, const std::string &relative,
                      unsigned begin = 0) {
  // The digest covers this chunk's bytes only, so each chunk of a larger file needs its own call.
  // The result has to equal the line the local scan renders byte for byte, because pairing
  // compares whole lines.
  unsigned char sha1[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(content.data()), content.size(), sha1);
  char hex[2 * SHA_DIGEST_LENGTH + 1];
  // Size 3 leaves room for two digits and a NUL. Each round overwrites the NUL of the one before,
  // and the last NUL lands at index 40, the end of `hex`.
  for (int i = 0; i < SHA_DIGEST_LENGTH; i++) std::snprintf(hex + 2 * i, 3, "%02x", sha1[i]);
  char offsets[32];
  // Nine bytes that begin at 65536 give "00010000 00010009": the second offset is the end of the
  // chunk, not its length.
  std::snprintf(offsets, sizeof offsets, "%08x %08x", begin, begin + unsigned(content.size()));
  return std::string(1, letter) + " " + hex + " " + offsets + " G " + relative;
}

// Works on the real directories in kAreaRoots and on the global g_context. Both are emptied or
// reset around each run, so tests using this fixture must not run at the same time as each other.
class ListingCompare : public testing::Test {
 protected:
  void SetUp() override {
    init_context(&g_context);
    for (const char *root : kAreaRoots) {
      fs::remove_all(root);
      fs::create_directories(root);
    }
  }
  void TearDown() override {
    // A comparison splits its entries over two lists: those with an update go to pending_updates,
    // the rest are kept aside. Both have to be freed.
    drop_pending_updates(&g_context);
    free_compared_entries();
    for (const char *root : kAreaRoots) fs::remove_all(root);
  }

  // Writes the local files, compares with the peer's lines and returns the
  // queued updates as "TYPE line", sorted.
  std::vector<std::string> compare(const std::vector<local_file> &files,
                                   const std::vector<std::string> &lines) {
    for (const local_file &f : files) {
      std::string path = std::string(kAreaRoots[f.area]) + f.relative;
      fs::create_directories(fs::path(path).parent_path());
      // The unnamed stream is closed at the end of this statement, so the content is on disk
      // before the scan reads it.
      std::ofstream(path, std::ios::binary) << f.content;
      // The mode is set explicitly so that the umask cannot change the permission field; peer_line
      // always writes "G" there.
      chmod(path.c_str(), 0644);
    }
    std::string payload;
    // Every line brings its own NUL, which gives the final NUL the parser insists on. With no
    // lines the payload has size 0, which counts as a valid, empty listing.
    for (const std::string &l : lines) payload += l + '\0';
    compare_synced_files(&g_context, reinterpret_cast<const uint8_t *>(payload.data()),
                         payload.size());
    std::vector<std::string> queued;
    for (file_entry *e = g_context.pending_updates; e; e = e->next)
      queued.push_back(std::string(update_type_name(e->update_type)) + " " + e->xmit_line);
    // Entries are pushed onto the head of the list, so their order reflects scan and parse order.
    // Sorting lets the cases state the set of updates alone.
    std::sort(queued.begin(), queued.end());
    return queued;
  }
};

TEST_F(ListingCompare, QueuesAndDeletesByAreaAndSide) {
  const std::string x = "x content", y = "y content";
  // 65536 bytes fill one chunk, so `big` scans as two lines: 0 to 0x10000, and 0x10000 to 0x10009
  // for the nine bytes of `x`.
  const std::string chunk1(65536, 'c'), big = chunk1 + x;  // a file of two chunks
  struct Case {
    const char *what;
    std::vector<local_file> files;
    // The letter selects the area on this side: A is 0, Q is 1, P is 2 and V is 3.
    std::vector<std::string> lines;
    std::vector<std::string> queued;
    std::vector<std::string> gone;  // local files deleted (area 2)
  } cases[] = {
      {"equal trees",
       {{0, "a", x}, {1, "d/b", y}, {2, "c", x}, {3, "v", y}},
       {peer_line('A', x, "a"), peer_line('Q', y, "d/b"), peer_line('P', x, "c"),
        peer_line('V', y, "v")},
       {},
       {}},
      {"only here, shared area", {{0, "a", x}}, {}, {"PUSH_REQ " + peer_line('A', x, "a")}, {}},
      {"only on the peer, our own area",
       {},
       {peer_line('Q', x, "b")},
       {"PUSH_DEL_REQ " + peer_line('Q', x, "b")},
       {}},
      {"our mirror holds what the peer no longer has", {{2, "gone", x}}, {}, {}, {"gone"}},
      {"our mirror differs",
       {{2, "c", x}},
       {peer_line('P', y, "c")},
       {"PULL_REQ " + peer_line('P', y, "c")},
       {}},
      {"our own file differs",
       {{1, "b", x}},
       {peer_line('Q', y, "b")},
       {"PUSH_REQ " + peer_line('Q', x, "b")},
       {}},
      // A line sent twice pairs with one equal local line only.
      {"mirror line sent twice",
       {{2, "c", x}},
       {peer_line('P', x, "c"), peer_line('P', x, "c")},
       {"PULL_REQ " + peer_line('P', x, "c")},
       {}},
      {"shared line sent twice",
       {{0, "a", x}},
       {peer_line('A', x, "a"), peer_line('A', x, "a")},
       {},
       {}},
      // Equal first chunks tell that both sides have the file.
      {"mirror file the peer lists in part",
       {{2, "big", big}},
       {peer_line('P', chunk1, "big")},
       {},
       {}},
      {"shared file the peer lists longer",
       {{0, "a", x}},
       {peer_line('A', x, "a"), peer_line('A', y, "a", 65536)},
       {},
       {}},
      {"mirror file with one chunk changed",
       {{2, "big", big}},
       {peer_line('P', chunk1, "big"), peer_line('P', y, "big", 65536)},
       {"PULL_REQ " + peer_line('P', y, "big", 65536)},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one test body, so each sets up and tears down for itself, in addition to the
    // calls gtest makes around the test.
    SetUp();
    std::vector<std::string> want = c.queued;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(compare(c.files, c.lines), want);
    EXPECT_FALSE(g_context.cpg_result.failed) << g_context.cpg_result.reason;
    // Files not named in `gone` must survive, so a deletion too many fails the case as well.
    for (const local_file &f : c.files) {
      bool gone = std::find(c.gone.begin(), c.gone.end(), f.relative) != c.gone.end();
      EXPECT_EQ(fs::exists(std::string(kAreaRoots[f.area]) + f.relative), !gone) << f.relative;
    }
    TearDown();
  }
}

// A peer line that is malformed stops the exchange after the comparison,
// which still decides every valid line.
TEST_F(ListingCompare, AMalformedLineIsRecordedAndTheRestCompared) {
  const std::string x = "x";
  // The valid line pairs with "kept" during parsing. "gone" is then the only entry left to decide,
  // and as no peer line names it, it is unlinked.
  std::vector<std::string> queued =
      compare({{2, "kept", x}, {2, "gone", x}}, {"B not a line", peer_line('P', x, "kept")});
  EXPECT_TRUE(g_context.cpg_result.failed);
  EXPECT_STREQ(g_context.cpg_result.reason, "Malformed enty in CPG message");
  // Deleting from the mirror is done on the spot and sends nothing to the peer, so it leaves no
  // queued update.
  EXPECT_TRUE(queued.empty());
  EXPECT_TRUE(fs::exists(std::string(kAreaRoots[2]) + "kept"));
  EXPECT_FALSE(fs::exists(std::string(kAreaRoots[2]) + "gone"));
}

}  // namespace
