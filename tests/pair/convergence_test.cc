// Two EMs converge over their corosync group: checked from outside the
// daemons with sha1sum and stat.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/pair/testing/pair_fixture.h"

namespace pair_test {
namespace {

class Convergence : public PairTest {};

TEST_F(Convergence, AreasReachThePeerExactly) {
  struct File {
    char em;
    std::string path;
    long size;
    const char *mode;
  };
  const File files[] = {
      {'A', std::string(kArea0) + "shared.cfg", 4000, "644"},
      {'A', std::string(kArea0) + "private.key", 77, "600"},
      {'A', std::string(kArea0) + "sub/dir/deep file", 200000, "664"},
      {'A', std::string(kArea0) + "exact64k", 65536, "644"},
      {'A', std::string(kArea0) + "empty", 0, "644"},
      {'A', std::string(kArea3) + "volatile.state", 131072, "600"},
      {'A', std::string(kArea1) + "a-own.txt", 70000, "644"},
      {'B', std::string(kArea1) + "b-own.txt", 1234, "600"},
  };
  for (const File &f : files) make_file(f.em, f.path, f.size, f.mode);
  sync_ok('A');

  // Areas 0 and 3 follow the active EM; each EM's area 1 lands in the
  // other's area 2.
  auto mirrored = [](const File &f) {
    std::string p = f.path;
    if (p.rfind(kArea1, 0) == 0) p = std::string(kArea2) + p.substr(std::string(kArea1).size());
    return p;
  };
  for (const File &f : files) {
    char other = f.em == 'A' ? 'B' : 'A';
    SCOPED_TRACE(f.path);
    EXPECT_EQ(sha1(other, mirrored(f)), sha1(f.em, f.path));
    EXPECT_EQ(mode(other, mirrored(f)), std::string(f.mode) == "600" ? "600" : "644");
  }

  // A change on the active EM, and a deletion, reach the standby.
  make_file('A', std::string(kArea0) + "shared.cfg", 5000);
  ASSERT_EQ(exec_on('A', std::string("rm '") + kArea0 + "private.key'"), 0);
  ASSERT_EQ(exec_on('B', std::string("rm '") + kArea1 + "b-own.txt'"), 0);
  sync_ok('A');
  EXPECT_EQ(sha1('B', std::string(kArea0) + "shared.cfg"),
            sha1('A', std::string(kArea0) + "shared.cfg"));
  EXPECT_FALSE(exists('B', std::string(kArea0) + "private.key"));
  EXPECT_FALSE(exists('A', std::string(kArea2) + "b-own.txt"));  // pulled deletion
}

TEST_F(Convergence, OneChangedChunkMovesOneChunk) {
  std::string big = std::string(kArea0) + "big.bin";
  make_file('A', big, 10 * 65536 + 123);
  sync_ok('A');
  ASSERT_EQ(sha1('B', big), sha1('A', big));
  long long before = stat_counter('B', "Chunk writes from peer");
  // Overwrite 100 bytes inside chunk 4, keeping the size.
  std::string out;
  ASSERT_EQ(
      exec_on(
          'A',
          "head -c 100 /dev/urandom | dd of='" + big +
              "' bs=1 seek=$((4*65536+10)) conv=notrunc 2>/dev/null && touch -d '+2 seconds' '" +
              big + "'",
          &out),
      0)
      << out;
  sync_ok('A');
  EXPECT_EQ(sha1('B', big), sha1('A', big));
  // The changed chunk, and the file's last chunk, which always closes a
  // changed file so that the peer can put it in place.
  EXPECT_EQ(stat_counter('B', "Chunk writes from peer") - before, 2);
}

TEST_F(Convergence, FailoverMakesTheNewActiveTheSource) {
  std::string f = std::string(kArea0) + "owner.txt";
  make_file('A', f, 100);
  sync_ok('A');
  ASSERT_EQ(sha1('B', f), sha1('A', f));

  ASSERT_EQ(pair_->role('A', "standby"), 0);
  ASSERT_EQ(pair_->role('B', "active"), 0);
  make_file('B', f, 300);
  make_file('B', std::string(kArea3) + "new-on-b", 10);
  sync_ok('B');
  EXPECT_EQ(sha1('A', f), sha1('B', f));
  EXPECT_TRUE(exists('A', std::string(kArea3) + "new-on-b"));

  // The standby A may sync too, but never writes B's shared areas.
  make_file('A', f, 999);
  sync_ok('A');
  EXPECT_NE(sha1('B', f), sha1('A', f));
}

TEST_F(Convergence, BothSyncAtOnceAndBothFinish) {
  make_file('A', std::string(kArea1) + "race-a", 300000);
  make_file('B', std::string(kArea1) + "race-b", 300000);
  int a = -1, b = -1;
  std::thread ta([&] { a = ctl('A', "sync"); });
  std::thread tb([&] { b = ctl('B', "sync"); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  sync_ok('A');
  EXPECT_EQ(sha1('B', std::string(kArea2) + "race-a"), sha1('A', std::string(kArea1) + "race-a"));
  EXPECT_EQ(sha1('A', std::string(kArea2) + "race-b"), sha1('B', std::string(kArea1) + "race-b"));
}

// Changes to a small file that keep its size, and its modification time or
// the second of it: the daemon keeps small files' digests between scans,
// and none of these may be mistaken for an unchanged file.
TEST_F(Convergence, SmallFileChangesThatKeepSizeOrTimeReachThePeer) {
  // New content of the same size, written in place.
  constexpr const char *kRewrite = R"(head -c 3000 /dev/urandom > "$N" && cat "$N" > "$F")";
  struct Case {
    const char *name;
    // Shell steps on A after both EMs know the file ($F, with the scratch
    // file $N beside it); "sync" runs an exchange.
    std::vector<std::string> steps;
  } const cases[] = {
      {"rewritten-twice", {kRewrite, "sync", kRewrite}},
      {"renamed-over",
       {R"(head -c 3000 /dev/urandom > "$N" && touch -r "$F" "$N" && mv "$N" "$F")"}},
      {"touched-back", {std::string(kRewrite) + R"( && touch -d '2001-02-03 04:05:06' "$F")"}},
  };
  auto path_of = [](const Case &c) { return std::string(kArea0) + "racy/" + c.name; };
  for (const Case &c : cases) make_file('A', path_of(c), 3000);
  // Two exchanges: the second lists the files from the digest cache.
  sync_ok('A');
  sync_ok('A');
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sha1('B', path_of(c)), sha1('A', path_of(c)));
    for (const std::string &step : c.steps) {
      if (step == "sync") {
        sync_ok('A');
        continue;
      }
      // The scratch file is a client's temporary file, never replicated.
      std::string cmd = "F='" + path_of(c) + "'; N='" + std::string(kArea0) + "racy/TempUpdate_" +
                        c.name + "'; " + step;
      std::string out;
      ASSERT_EQ(exec_on('A', cmd, &out), 0) << cmd << ": " << out;
    }
  }
  sync_ok('A');
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha1('B', path_of(c)), sha1('A', path_of(c)));
  }
}

// A modification time past 2038, the end of a 32-bit time_t: the file is
// scanned, its digest file keeps that time, and the file and a later change
// of it reach the peer. On the mixed pair the armhf build is the scanning
// EM in one run and the receiving EM in the other.
TEST_F(Convergence, FileModifiedIn2040ScansAndReplicates) {
  const std::string f = std::string(kArea0) + "future/y2040.bin";
  const std::string digest = std::string(kArea0) + "future/.$SyncDigest$y2040.bin";
  struct Step {
    const char *write;  // shell command on A ($F is the file)
    const char *digest_header;
  } const steps[] = {
      {R"(head -c 200000 /dev/urandom > "$F" && touch -d @2208988800 "$F")",
       "Digest-V1 200000 2208988800\n"},  // 2040-01-01T00:00:00Z
      // New content of the same size, a second later.
      {R"(head -c 200000 /dev/urandom > "$F" && touch -d @2208988801 "$F")",
       "Digest-V1 200000 2208988801\n"},
  };
  ASSERT_EQ(exec_on('A', "mkdir -p \"$(dirname '" + f + "')\""), 0);
  for (const Step &step : steps) {
    SCOPED_TRACE(step.digest_header);
    std::string out;
    ASSERT_EQ(exec_on('A', "F='" + f + "'; " + step.write, &out), 0) << out;
    sync_ok('A');
    EXPECT_EQ(sha1('B', f), sha1('A', f));
    exec_on('A', "head -n 1 '" + digest + "'", &out);
    EXPECT_EQ(out, step.digest_header);
  }
}

}  // namespace
}  // namespace pair_test
