// Storage areas 7 and 2: whole-content replacement, failures that keep the
// old content, item names.
#include "platform/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "testing/test_util.h"

namespace {

const std::string kDir = "/tmp/storage_test";

// Names come in readdir's order, unsorted, so comparisons suit folders with at most one entry. A
// folder that cannot be opened looks empty.
std::vector<std::string> dir_entries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  closedir(d);
  return names;
}

// A failed stat yields 0, because st starts zeroed.
mode_t mode_of(const std::string &path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Replaces `path` through area 7; returns storage_close's result.
int replace(const std::string &path, int flags, const std::string &content) {
  storage_handle *h = nullptr;
  if (storage_open(STORAGE_AREA_PATH, path.c_str(), flags, &h) != 0) return -1;
  // The handle needs exactly one of storage_abort or storage_close. The abort closes and removes
  // files, which may change errno, so the write's error is kept across it.
  if (storage_write_all(h, content.data(), content.size()) != 0) {
    int e = errno;
    storage_abort(h);
    errno = e;
    return -1;
  }
  // storage_close frees the handle even when it fails, so no abort may follow.
  return storage_close(h);
}

class StorageTest : public testing::Test {
 protected:
  void SetUp() override {
    test_util::run("rm -rf " + kDir);
    mkdir(kDir.c_str(), 0755);
  }
  // Only one test mounts a file system here; for the others this call fails and the result is
  // ignored. Doing it in TearDown also covers a test that an assertion ended early.
  void TearDown() override { umount2(kDir.c_str(), MNT_DETACH); }
};

// The old file is longer and has mode 0600, so a leftover tail or an inherited mode would show.
// The mode follows from the flags, not from the file being replaced.
TEST_F(StorageTest, PathAreaReplacesTheWholeContentWithTheSharedMode) {
  const std::string file = kDir + "/data";
  test_util::write_file(file, "old content that is longer", 0600);
  ASSERT_EQ(replace(file, 0x02, "new"), 0) << std::strerror(errno);
  EXPECT_EQ(test_util::read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(dir_entries(kDir), std::vector<std::string>{"data"}) << "no temp file left";
}

// 0x42 is 0x02 plus O_CREAT. That bit only selects mode 0600 here: a missing file is created
// without it too.
TEST_F(StorageTest, PathAreaCreatesSharedOrPrivateFiles) {
  const std::string shared = kDir + "/shared";
  ASSERT_EQ(replace(shared, 0x02, "x"), 0) << std::strerror(errno);
  EXPECT_EQ(mode_of(shared), 0644u);
  const std::string file = kDir + "/private";
  ASSERT_EQ(replace(file, 0x42, "secret"), 0);
  EXPECT_EQ(test_util::read_file(file), "secret");
  EXPECT_EQ(mode_of(file), 0600u);
  // An existing shared file written as private becomes private.
  ASSERT_EQ(replace(shared, 0x42, "y"), 0);
  EXPECT_EQ(mode_of(shared), 0600u);
}

// The refusals arise at different steps. The relative path fails the name check and O_TRUNC the
// flag check, before the disk is looked at. The folder and the link are recognised by lstat. A
// missing parent passes lstat as a file yet to be created, so its ENOENT comes from starting the
// temp file.
TEST_F(StorageTest, PathAreaRefusesWhatIsNotAPlainFile) {
  struct Case {
    std::string path;
    int flags;
    int error;
  };
  mkdir((kDir + "/sub").c_str(), 0755);
  symlink("/etc/passwd", (kDir + "/link").c_str());
  const Case cases[] = {
      {kDir + "/sub", 0x02, EISDIR},         {kDir + "/link", 0x42, ELOOP},
      {"relative/path", 0x02, EINVAL},       {kDir + "/missing-dir/file", 0x42, ENOENT},
      {kDir + "/x", 0x02 | O_TRUNC, EINVAL},
  };
  for (const Case &c : cases) {
    storage_handle *h = nullptr;
    EXPECT_EQ(storage_open(STORAGE_AREA_PATH, c.path.c_str(), c.flags, &h), -1) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
    // storage_open clears the out pointer first, so a failed open leaves nothing to close.
    EXPECT_EQ(h, nullptr);
  }
}

TEST_F(StorageTest, FailedWriteLeavesTheOldContent) {
  // The temp file is made beside its target, so it meets the 64 KiB limit as well: 1 MiB of
  // content cannot fit.
  ASSERT_EQ(mount("tmpfs", kDir.c_str(), "tmpfs", 0, "size=64k"), 0);
  const std::string file = kDir + "/data";
  test_util::write_file(file, "old", 0644);
  std::string big(1 << 20, 'z');  // larger than the file system
  EXPECT_EQ(replace(file, 0x02, big), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(test_util::read_file(file), "old");
  EXPECT_EQ(dir_entries(kDir), std::vector<std::string>{"data"});

  // The same through the stream: the error surfaces at storage_close.
  storage_handle *h = nullptr;
  ASSERT_EQ(storage_open(STORAGE_AREA_PATH, file.c_str(), 0x02, &h), 0);
  FILE *f = storage_stream(h);
  ASSERT_NE(f, nullptr);
  // The result is ignored on purpose, as the stream remembers the failure. storage_close may take
  // the reason from errno as it stands on entry, so put no call that could change errno between
  // the two.
  std::fwrite(big.data(), 1, big.size(), f);
  EXPECT_EQ(storage_close(h), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(test_util::read_file(file), "old");
  EXPECT_EQ(dir_entries(kDir), std::vector<std::string>{"data"});

  // An abandoned write.
  ASSERT_EQ(storage_open(STORAGE_AREA_PATH, file.c_str(), 0x02, &h), 0);
  // These bytes reach the temp file only, so abandoning the write leaves nothing of them under the
  // real name.
  ASSERT_EQ(storage_write_all(h, "partial", 7), 0);
  storage_abort(h);
  EXPECT_EQ(test_util::read_file(file), "old");
  EXPECT_EQ(dir_entries(kDir), std::vector<std::string>{"data"});
}

TEST_F(StorageTest, ItemsAreWrittenAndReadAsStreams) {
  storage_handle *h = nullptr;
  ASSERT_EQ(storage_open(STORAGE_AREA_ITEMS, "kova_event_subscription", STORAGE_MODE_WRITE, &h), 0);
  FILE *f = storage_stream(h);
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "line %d\n", 1);
  ASSERT_EQ(storage_write_all(h, "line 2\n", 7), 0);
  std::fputs("line 3\n", f);
  // SetUp clears kDir but not the item folder, so this also needs the item not to exist from an
  // earlier test.
  EXPECT_FALSE(storage_exists(STORAGE_AREA_ITEMS, "kova_event_subscription"))
      << "visible only once complete";
  // This closes the stream as well, so f must not be used or closed afterwards.
  ASSERT_EQ(storage_close(h), 0);

  const std::string path = std::string(em_paths::kStorageDir) + "/kova_event_subscription";
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(em_paths::kStorageDir), 0700u);
  EXPECT_TRUE(storage_exists(STORAGE_AREA_ITEMS, "kova_event_subscription"));
  char *p = storage_get_path(STORAGE_AREA_ITEMS, "kova_event_subscription");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p), path);
  std::free(p);

  char *text = nullptr;
  // Three lines of 7 bytes make 21; the terminating NUL is not counted.
  EXPECT_EQ(storage_get_str(STORAGE_AREA_ITEMS, "kova_event_subscription", &text), 21);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "line 1\nline 2\nline 3\n");
  std::free(text);

  ASSERT_EQ(storage_open(STORAGE_AREA_ITEMS, "kova_event_subscription", STORAGE_MODE_READ, &h), 0);
  char line[32];
  ASSERT_NE(std::fgets(line, sizeof line, storage_stream(h)), nullptr);
  EXPECT_STREQ(line, "line 1\n");
  EXPECT_EQ(storage_close(h), 0);

  EXPECT_EQ(storage_get_str(STORAGE_AREA_ITEMS, "missing", &text), -1);
  EXPECT_EQ(errno, ENOENT);
  // text still held the freed pointer from above. The failing call must reset it to null, or a
  // caller could free it twice.
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(storage_open(STORAGE_AREA_ITEMS, "missing", STORAGE_MODE_READ, &h), -1);
  EXPECT_EQ(errno, ENOENT);
}

// 255 bytes is the longest name taken and 256 is refused. Only the exact names "." and ".." are
// barred, so "..hidden" passes.
TEST_F(StorageTest, ItemNamesAreSinglePathComponents) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../etc/passwd", false},
      {"/etc/passwd", false},
      {std::string(256, 'n'), false},
      {std::string(255, 'n'), true},
      {"next_nv_kova_event_id", true},
      {"..hidden", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    storage_handle *h = nullptr;
    errno = 0;
    int rc = storage_open(STORAGE_AREA_ITEMS, c.name.c_str(), STORAGE_MODE_WRITE, &h);
    // The path is built from the name alone, without looking at the disk, so it must accept and
    // refuse the same names as the open.
    char *p = storage_get_path(STORAGE_AREA_ITEMS, c.name.c_str());
    if (c.valid) {
      ASSERT_EQ(rc, 0) << std::strerror(errno);
      ASSERT_EQ(storage_write_all(h, "v", 1), 0);
      EXPECT_EQ(storage_close(h), 0);
      EXPECT_TRUE(storage_exists(STORAGE_AREA_ITEMS, c.name.c_str()));
      ASSERT_NE(p, nullptr);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(p, nullptr);
      EXPECT_FALSE(storage_exists(STORAGE_AREA_ITEMS, c.name.c_str()));
    }
    // p is null for a refused name, which free accepts.
    std::free(p);
  }
  storage_handle *h = nullptr;
  EXPECT_EQ(storage_open(3, "item", STORAGE_MODE_READ, &h), -1) << "unknown area";
  // Items take mode 1 or 2, not the open(2)-style flags of the path area, so 3 is refused.
  EXPECT_EQ(storage_open(STORAGE_AREA_ITEMS, "item", 3, &h), -1) << "unknown mode";
}

}  // namespace
