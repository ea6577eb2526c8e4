// Whole-file replacement: the file keeps its old content until its copy is
// put in place, and then holds exactly the old content with the received
// chunks laid over it, cut to the new size.
#include "redundancy_health/pairmirror/protocol/file_replacement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/result_record.h"
#include "redundancy_health/pairmirror/catalogue/digest_file.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "redundancy_health/pairmirror/protocol/area_paths.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"

namespace fs = std::filesystem;

namespace {

// Matches the 65,536-byte cut that is_last_chunk expects, so chunk k of a file begins at k *
// kChunk and its last chunk may be shorter, or empty when the size is a multiple of it.
constexpr uint32_t kChunk = 65536;
// Lies below the root of replicated area 0, which lets the clear_way_for_file cases name the same
// folder as "replace/..." relative to that root.
const std::string kDir = "/mnt/part.persistent/replicated_by_active_em/replace";
const std::string kFile = kDir + "/data file.bin";

// The bytes repeat every 251 positions, which does not divide the chunk size, so neighbouring
// chunks differ and one written at the wrong offset shows up. Two patterns with different seeds
// differ at every position, so old and new content can't be mistaken for each other.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 % 251);
  return s;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is closed at the end of its statement, so the data is on file before the
// mode is set. Setting the mode explicitly keeps the umask from altering it, which the mode cases
// depend on.
void write_file(const std::string &path, const std::string &data, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(path, fs::perms(mode));
}

// Returns 0 for a missing file. No case expects mode 0, so a file that was not put in place fails
// the comparison.
mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Names in kDir other than the file itself (copies left behind).
std::vector<std::string> leftovers() {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(kDir))
    if (e.path() != kFile) out.push_back(e.path().filename());
  return out;
}

// The set of open copies is global to the process and outlives a test, so it is emptied before and
// after each one; discard_copies also clears an incomplete mark left by a test that stopped early.
class FileReplacement : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kDir);
    fs::create_directories(kDir);
    discard_copies();
  }
  void TearDown() override {
    // Copies go first, while the folder that holds them still exists.
    discard_copies();
    fs::remove_all(kDir);
  }
  // Writes bytes [begin, end) of `next` as one received chunk, and then,
  // as the responder does once it has acknowledged the chunk, makes room
  // for the next one.
  int chunk(const std::string &next, uint32_t begin, uint32_t end, bool is_private = false,
            bool last_of_file = false) {
    // `next` is the whole new content, so its size is the file size announced with each chunk and
    // the data pointer is simply offset by `begin`. An empty chunk at the end passes a pointer one
    // past the last byte with size 0.
    int err = write_chunk_to_copy(kFile.c_str(), uint32_t(next.size()), is_private, begin,
                                  reinterpret_cast<const uint8_t *>(next.data()) + begin,
                                  end - begin, last_of_file);
    // Runs even when the write failed or has just put the copy in place, so the tests that use
    // this helper also check that reserving space leaves the content alone in those states. Only
    // the write's result is returned.
    reserve_next_chunk();
    return err;
  }
};

// The new content is the old one with some chunks changed, and a new size:
// only the changed chunks arrive, in any order.
TEST_F(FileReplacement, ChangedChunksGoInPlaceOnlyAtTheEnd) {
  // No case sends enough chunks to cover its file, and none sets last_of_file, so the copy has to
  // stay open until put_copies_in_place. For example, 200000 bytes make four chunks, the last from
  // 196608 to 200000, and the second case sends only chunks 3 and 0.
  struct Case {
    const char *name;
    size_t old_size, new_size;
    std::vector<uint32_t> changed;  // chunk indexes, in arrival order
  } cases[] = {
      {"one middle chunk", 200000, 200000, {1}},
      {"two chunks, last one first", 200000, 200000, {3, 0}},
      {"shorter file, its new last chunk", 200000, 100000, {1}},
      {"longer file, its new chunks", 140000, 300000, {2, 3, 4}},
      {"new file on an empty one", 0, 140000, {1, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string old_data = pattern(c.old_size, 'a');
    write_file(kFile, old_data, 0644);
    // Builds the expected result independently of the code under test: old content cut to the new
    // size, zeros where the file grew, then the changed chunks on top. In the case that starts
    // from an empty file, chunk 0 never arrives and must read as zeros.
    std::string next = old_data.substr(0, std::min(c.old_size, c.new_size));
    next.resize(c.new_size, '\0');
    for (uint32_t k : c.changed)
      for (size_t i = k * kChunk; i < std::min<size_t>((k + 1) * kChunk, c.new_size); ++i)
        next[i] = char('A' + i % 23);
    for (uint32_t k : c.changed) {
      ASSERT_EQ(chunk(next, k * kChunk, std::min<uint32_t>((k + 1) * kChunk, c.new_size)), 0);
      EXPECT_EQ(read_file(kFile), old_data) << "the file changed before the exchange ended";
    }
    EXPECT_EQ(open_copy_count(), 1);
    // The one other name in the folder is the temporary copy beside the file.
    EXPECT_EQ(leftovers().size(), 1u);
    std::string failed;
    ASSERT_EQ(put_copies_in_place(&failed), 0) << failed;
    EXPECT_EQ(read_file(kFile), next);
    EXPECT_TRUE(leftovers().empty());
  }
}

// 150000 bytes make three chunks, sent in the order 2, 0, 1. Coverage must therefore be tracked by
// range and not by the highest offset seen; the third call closes the gap and replaces the longer
// old file without put_copies_in_place.
TEST_F(FileReplacement, AllChunksReceivedGoInPlaceAtOnce) {
  write_file(kFile, pattern(200000, 'a'), 0644);
  std::string next = pattern(150000, 'x');
  ASSERT_EQ(chunk(next, 2 * kChunk, 150000), 0);
  ASSERT_EQ(chunk(next, 0, kChunk), 0);
  EXPECT_NE(read_file(kFile), next);
  ASSERT_EQ(chunk(next, kChunk, 2 * kChunk), 0);
  EXPECT_EQ(read_file(kFile), next);
  EXPECT_EQ(open_copy_count(), 0);
  EXPECT_TRUE(leftovers().empty());
}

// Only chunks 1 and 3 of four are sent, so coverage alone would never finish the file. The
// last_of_file flag on the final call puts the copy in place, with chunks 0 and 2 taken from the
// old content.
TEST_F(FileReplacement, LastChunkOfThePushPutsTheCopyInPlace) {
  std::string old_data = pattern(200000, 'a');
  write_file(kFile, old_data, 0644);
  std::string next = old_data;
  next.replace(kChunk, 10, "0123456789");
  ASSERT_EQ(chunk(next, kChunk, 2 * kChunk), 0);
  EXPECT_EQ(read_file(kFile), old_data);
  ASSERT_EQ(chunk(next, 3 * kChunk, 200000, false, true), 0);
  EXPECT_EQ(read_file(kFile), next);
  EXPECT_EQ(open_copy_count(), 0);
  EXPECT_TRUE(leftovers().empty());
}

// Listing the folder opens a descriptor of its own, which is counted too. It is there in every
// call, so two counts can be compared with each other but are not exact totals.
size_t open_descriptor_count() {
  return size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Chunks of several files arrive mixed (pulled chunks, or a push of one
// file between those of another): each file goes in place whole, with its
// own content, once its chunks cover it, and no descriptor stays behind.
TEST_F(FileReplacement, ChunksOfFilesArriveMixed) {
  const std::string other = kDir + "/other.bin";
  struct Case {
    const char *name;
    std::vector<std::pair<int, uint32_t>> order;  // (file 0 or 1, chunk index)
    bool ended;  // the exchange ended before all chunks came: the copies go
  } cases[] = {
      {"alternating", {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}}, false},
      {"one file inside the other", {{0, 2}, {1, 0}, {1, 1}, {1, 2}, {0, 0}, {0, 1}}, false},
      {"cut while both are open", {{0, 0}, {1, 1}, {0, 1}}, true},
  };
  size_t descriptors = open_descriptor_count();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string *paths[] = {&kFile, &other};
    // Four different seeds make a chunk that landed in the other file's copy, or old content left
    // behind, visible in the final comparison.
    std::string old_data[] = {pattern(150000, 'a'), pattern(150000, 'b')};
    std::string next[] = {pattern(150000, 'x'), pattern(150000, 'y')};
    for (int f : {0, 1}) write_file(*paths[f], old_data[f], 0644);
    for (auto [f, k] : c.order) {
      uint32_t begin = k * kChunk, end = std::min<uint32_t>(begin + kChunk, 150000);
      // Called directly because the fixture's helper only writes kFile; no space is reserved
      // between chunks here.
      ASSERT_EQ(write_chunk_to_copy(paths[f]->c_str(), 150000, false, begin,
                                    reinterpret_cast<const uint8_t *>(next[f].data()) + begin,
                                    end - begin, false),
                0);
    }
    // In this case file 0 has two of its three chunks and file 1 only one, so neither copy has
    // gone in place and both files must still hold their old content.
    if (c.ended) discard_copies();
    for (int f : {0, 1}) EXPECT_EQ(read_file(*paths[f]), c.ended ? old_data[f] : next[f]);
    EXPECT_EQ(open_copy_count(), 0);
    // leftovers() leaves out only kFile, so the second target is expected in the list and any
    // temporary copy would be an extra name.
    EXPECT_EQ(leftovers(), std::vector<std::string>{"other.bin"});
    EXPECT_EQ(open_descriptor_count(), descriptors);
  }
}

// A received chunk's way is cleared before it is written; the folders are
// made only when one of them was not found on that way.
TEST_F(FileReplacement, ClearWayTellsWhetherTheFoldersAreThere) {
  struct Case {
    const char *name;
    const char *relative;  // below the root of area 0; kDir is "replace"
    const char *before;    // shell-free set-up below kDir: "d" folder, "f" file, "l" link
    bool found;
  } cases[] = {
      {"file in a folder that is there", "replace/d/new", "d", true},
      {"file two folders down", "replace/d/e/new", "d e", true},
      {"folder missing", "replace/none/new", "", false},
      {"file where a folder must be", "replace/f/new", "f", false},
      {"link where a folder must be", "replace/l/new", "l", false},
      {"file directly in the area root", "new-at-root", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kDir);
    fs::create_directories(kDir);
    // Each letter is looked for separately, so "d e" makes both the folder and the one nested in
    // it.
    std::string before = c.before;
    if (before.find('d') != std::string::npos) fs::create_directories(kDir + "/d");
    if (before.find('e') != std::string::npos) fs::create_directories(kDir + "/d/e");
    if (before.find('f') != std::string::npos) write_file(kDir + "/f", "in the way", 0644);
    // The link points to a folder that exists, so code that followed it would wrongly report the
    // way as found.
    if (before.find('l') != std::string::npos) fs::create_directory_symlink("/tmp", kDir + "/l");
    // Starts as the opposite of the expected answer, so a call that never sets it fails the case.
    bool found = !c.found;
    ASSERT_EQ(clear_way_for_file(0, c.relative, &found), 0);
    EXPECT_EQ(found, c.found);
    if (!found) continue;
    // Cuts the file name off, for example ".../replace/d/new" to ".../replace/d". The check uses
    // symlink_status, so a link to a folder does not pass as a folder.
    std::string parent = std::string(kAreaRoots[0]) + c.relative;
    parent.resize(parent.rfind('/'));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(parent))) << parent;
  }
}

// The initiator's order of pushes: what goes out, given what the
// comparison left pending.
TEST(LastChunkOrder, PushesEndWithTheFileLastChunk) {
  const std::string root = "/mnt/part.persistent/replicated_by_active_em/";
  struct Pending {
    const char *name;
    uint32_t type, size, begin, end;
  };
  struct Case {
    const char *title;
    std::vector<Pending> pending;
    std::string sent;  // "name@begin" in sending order
  } cases[] = {
      {"last chunk first goes last",
       {{"x", PUSH_REQ, 200000, 196608, 200000}, {"x", PUSH_REQ, 200000, 65536, 131072}},
       "x@65536 x@196608 "},
      {"unchanged last chunk is added",
       {{"x", PUSH_REQ, 200000, 65536, 131072}, {"y", PUSH_REQ, 10, 0, 10}},
       "x@65536 x@196608 y@0 "},
      {"empty last chunk of a size multiple of the chunk",
       {{"x", PUSH_REQ, 131072, 0, 65536}},
       "x@0 x@131072 "},
      {"full chunk before the empty last one",
       {{"x", PUSH_REQ, 131072, 131072, 131072}, {"x", PUSH_REQ, 131072, 65536, 131072}},
       "x@65536 x@131072 "},
      {"last chunk alone", {{"x", PUSH_REQ, 200000, 196608, 200000}}, "x@196608 "},
      {"file of exactly one chunk, its empty last chunk first",
       {{"x", PUSH_REQ, 65536, 65536, 65536}, {"x", PUSH_REQ, 65536, 0, 65536}},
       "x@0 x@65536 "},
      {"same path, other size: another file",
       {{"x", PUSH_REQ, 200000, 196608, 200000}, {"x", PUSH_REQ, 300000, 0, 65536}},
       "x@196608 x@0 x@262144 "},
      {"files interleaved",
       {{"x", PUSH_REQ, 200000, 196608, 200000},
        {"y", PUSH_REQ, 70000, 0, 65536},
        {"x", PUSH_REQ, 200000, 0, 65536}},
       "y@0 y@65536 x@0 x@196608 "},
      {"pulls and deletes keep their order",
       {{"x", PULL_REQ, 0, 196608, 200000},
        {"x", PULL_REQ, 0, 0, 65536},
        {"z", PUSH_DEL_REQ, 0, 0, 65536}},
       "x@196608 x@0 z@0 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    sync_context *ctx = &g_context;
    ctx->pending_updates = nullptr;
    // Entries are pushed at the head of the list, so walking the case backwards leaves them in the
    // order written above.
    for (auto it = c.pending.rbegin(); it != c.pending.rend(); ++it) {
      file_entry *e = new_file_entry(0, root.c_str(), it->name);
      e->update_type = it->type;
      e->file_size = it->size;
      e->begin_offs = it->begin;
      e->end_offs = it->end;
      push_file_entry(&ctx->pending_updates, e);
    }
    order_last_chunks(ctx);
    order_last_chunks(ctx);  // an ordered list stays as it is
    std::string sent;
    // Each entry is unlinked before it is freed, and the drained list ends as null, so nothing is
    // left pending in the global context for later tests.
    while (file_entry *e = ctx->pending_updates) {
      ctx->pending_updates = e->next;
      sent += std::string(e->relative_path) + "@" + std::to_string(e->begin_offs) + " ";
      free_file_entry(e);
    }
    EXPECT_EQ(sent, c.sent);
  }
}

// Two of four chunks arrive in each pass, so the copy is still open when the exchange ends.
TEST_F(FileReplacement, CutExchangeLeavesTheOldFileWhole) {
  std::string old_data = pattern(200000, 'a');
  std::string next = pattern(200000, 'x');
  for (bool marked_incomplete : {false, true}) {
    SCOPED_TRACE(marked_incomplete ? "sender lost a chunk" : "exchange cut");
    write_file(kFile, old_data, 0644);
    ASSERT_EQ(chunk(next, 0, kChunk), 0);
    ASSERT_EQ(chunk(next, kChunk, 2 * kChunk), 0);
    if (marked_incomplete) {
      mark_copies_incomplete();
      std::string failed;
      // Dropping copies because of the mark is not a failure: the result is 0 and only the file's
      // content tells that nothing was put in place.
      EXPECT_EQ(put_copies_in_place(&failed), 0);
    } else {
      discard_copies();
    }
    EXPECT_EQ(read_file(kFile), old_data);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(open_copy_count(), 0);
  }
  // The mark lasts one exchange only.
  ASSERT_EQ(chunk(next, 0, kChunk), 0);
  // The marked pass ran last and ended in put_copies_in_place, so this shows that that call clears
  // the mark itself, without discard_copies. Only the first chunk is compared, as the rest still
  // comes from the old file.
  std::string failed;
  ASSERT_EQ(put_copies_in_place(&failed), 0);
  EXPECT_EQ(read_file(kFile).substr(0, kChunk), next.substr(0, kChunk));
}

// The old mode is kept only when its class agrees with is_private: 0640 counts as private and
// stays, while 0644 turned private becomes 0600 and 0600 turned shared becomes 0644.
TEST_F(FileReplacement, ModeFollowsThePermissionClass) {
  struct Case {
    const char *name;
    mode_t old_mode;  // 0: no file before
    bool is_private;
    mode_t expected;
  } cases[] = {
      {"shared file stays shared", 0664, false, 0664},
      {"private file keeps its own private mode", 0640, true, 0640},
      {"shared file turned private", 0644, true, 0600},
      {"private file turned shared", 0600, false, 0644},
      {"new private file", 0, true, 0600},
      {"new shared file", 0, false, 0644},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so its mode cannot be inherited; the cases with old_mode 0
    // then start with no file at all.
    fs::remove(kFile);
    if (c.old_mode) write_file(kFile, pattern(100000, 'a'), c.old_mode);
    std::string next = pattern(100000, 'q');
    ASSERT_EQ(chunk(next, kChunk, 100000, c.is_private), 0);
    std::string failed;
    ASSERT_EQ(put_copies_in_place(&failed), 0);
    EXPECT_EQ(mode_of(kFile), c.expected);
  }
}

// The digest file describes the content now in place. It must survive while the copy is merely
// open and after a discard, and must go once the new content replaces the old, or stale digests
// would be taken for the new file's.
TEST_F(FileReplacement, DigestFileGoesWithTheOldContentOnly) {
  char *digest_path = compute_digest_path(kFile.c_str());
  std::string digest(digest_path);
  // The path is returned in malloc'ed memory that the caller owns, so it is copied into a string
  // and released here.
  free(digest_path);
  std::string next = pattern(200000, 'x');
  for (bool completed : {false, true}) {
    SCOPED_TRACE(completed ? "put in place" : "discarded");
    write_file(kFile, pattern(200000, 'a'), 0644);
    write_file(digest, "old digests", 0644);
    ASSERT_EQ(chunk(next, 0, kChunk), 0);
    EXPECT_TRUE(fs::exists(digest));
    std::string failed;
    if (completed)
      ASSERT_EQ(put_copies_in_place(&failed), 0);
    else
      discard_copies();
    EXPECT_EQ(fs::exists(digest), !completed);
  }
}

TEST_F(FileReplacement, EmptyLastChunkAndDroppedCopies) {
  // An empty chunk at the end of a file of the right size changes nothing.
  std::string data = pattern(2 * kChunk, 'a');
  write_file(kFile, data, 0644);
  // The size is exactly two chunks, so the last chunk begins and ends at 131072 and carries no
  // bytes; no copy may stay open after it.
  ASSERT_EQ(chunk(data, 2 * kChunk, 2 * kChunk), 0);
  EXPECT_EQ(open_copy_count(), 0);
  EXPECT_TRUE(leftovers().empty());

  // A dropped copy (the file deleted or written whole meanwhile) is never
  // put in place.
  std::string next = pattern(2 * kChunk, 'x');
  ASSERT_EQ(chunk(next, 0, kChunk), 0);
  // Dropping the copy before the whole write matters: it holds one new chunk and would otherwise
  // be renamed over the file at the end of the exchange.
  discard_copy(kFile.c_str());
  write_file(kFile, "written whole", 0644);
  std::string failed;
  ASSERT_EQ(put_copies_in_place(&failed), 0);
  EXPECT_EQ(read_file(kFile), "written whole");
  EXPECT_TRUE(leftovers().empty());
}

// Uses the process-wide context, so the result record is cleared at the start and again at the
// end, to keep the recorded error from reaching another test.
TEST_F(FileReplacement, FailureIsRecordedAndOldFileStays) {
  std::string old_data = pattern(200000, 'a');
  write_file(kFile, old_data, 0644);
  ASSERT_EQ(chunk(pattern(200000, 'x'), 0, kChunk), 0);
  // A folder now in the file's place: the rename fails.
  fs::remove(kFile);
  fs::create_directories(kFile + "/inner");
  // complete_copies discards the copies when the record already holds an error; without this reset
  // the rename might never be tried and the message checked below would not appear.
  storage_cfg_set_result(&g_context.cpg_result, 0, nullptr);
  complete_copies(&g_context);
  EXPECT_TRUE(g_context.cpg_result.failed);
  EXPECT_NE(std::string(g_context.cpg_result.reason).find("Unable to update file"),
            std::string::npos)
      << g_context.cpg_result.reason;
  // The copy that could not be renamed is removed as well, not kept for another attempt. The
  // folder standing at kFile is not counted, since leftovers() skips that path.
  EXPECT_EQ(leftovers().size(), 0u);
  EXPECT_EQ(open_copy_count(), 0);
  storage_cfg_set_result(&g_context.cpg_result, 0, nullptr);
}

}  // namespace
