// Whatever stands where the peer's files must go (a file where a folder
// must be, a folder where a file must be, a symbolic link) is cleared in
// the same exchange, and names with leading blanks replicate like any
// other. Checked from outside the daemons with sha1sum and stat.
#include <gtest/gtest.h>

#include <string>

#include "tests/pair/testing/pair_fixture.h"

namespace pair_test {
namespace {

class Obstacles : public PairTest {
 protected:
  // "regular file", "directory", "symbolic link" or "missing".
  std::string type(char em, const std::string &path) {
    std::string out;
    if (exec_on(em, "stat -c %F '" + path + "'", &out) != 0) return "missing";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out == "regular empty file" ? "regular file" : out;
  }
  void run(char em, const std::string &cmd) {
    std::string out;
    ASSERT_EQ(exec_on(em, cmd, &out), 0) << cmd << "\n" << out;
  }
};

// Where the peer must put a file of the source's, something else stands.
struct Obstacle {
  const char *name;
  bool shared;        // area 0 (only the active A writes it) or A's area 1 -> B's area 2
  std::string path;   // below the area root, on both EMs
  std::string block;  // shell command on B that puts the obstacle there ("@" is the area root)
};

constexpr const char *kOutside = "/mnt/part.persistent/outside";

TEST_F(Obstacles, AreClearedInOneExchangeAndNeverFollowed) {
  const std::string out(kOutside);
  const Obstacle cases[] = {
      {"file where a folder must be", false, "f2d/deep.txt", "echo old > @f2d"},
      {"folder where a file must be", false, "d2f",
       "mkdir -p @d2f/sub && head -c 200000 /dev/urandom > @d2f/sub/x"},
      {"link where a file must be", false, "lnk", "ln -s " + out + "/target @lnk"},
      {"link where a folder must be", false, "ldir/f", "ln -s " + out + " @ldir"},
      {"shared: file where a folder must be", true, "blk/deep.txt", "echo old > @blk"},
      {"shared: folder where a file must be", true, "blk2",
       "mkdir -p @blk2/sub && echo x > @blk2/sub/deep.txt"},
      {"shared: link where a file must be", true, "l0", "ln -s " + out + "/target @l0"},
  };
  auto source = [](const Obstacle &o) { return (o.shared ? kArea0 : kArea1) + o.path; };
  auto copy = [](const Obstacle &o) { return (o.shared ? kArea0 : kArea2) + o.path; };
  run('B', "mkdir -p " + out + " && echo outside > " + out + "/target");
  for (const Obstacle &o : cases) {
    // Whole-file chunks for the shared cases, two chunks for the others.
    make_file('A', source(o), o.shared ? 3000 : 70000);
    std::string block = o.block;
    for (size_t at; (at = block.find('@')) != std::string::npos;)
      block.replace(at, 1, o.shared ? kArea0 : kArea2);
    run('B', block);
  }
  auto check = [&](bool shared) {
    for (const Obstacle &o : cases) {
      if (o.shared && !shared) continue;
      SCOPED_TRACE(o.name);
      EXPECT_EQ(type('B', copy(o)), "regular file");
      EXPECT_EQ(sha1('B', copy(o)), sha1('A', source(o)));
    }
  };
  // B pulls its mirror of A's own files: it clears its own area 2.
  sync_ok('B');
  check(false);
  // A pushes the shared files; B clears what stands in their way.
  sync_ok('A');
  check(true);
  // Links were removed, never written through.
  std::string listing;
  exec_on('B', "ls -A " + out, &listing);
  EXPECT_EQ(listing, "target\n");
  std::string target;
  exec_on('B', "cat " + out + "/target", &target);
  EXPECT_EQ(target, "outside\n");

  // Nothing is left to move: another exchange writes nothing.
  long long before = stat_counter('B', "Chunk writes from peer");
  sync_ok('A');
  EXPECT_EQ(stat_counter('B', "Chunk writes from peer"), before);
}

TEST_F(Obstacles, AFailedExchangeLeavesTheNextOneFree) {
  std::string f = std::string(kArea0) + "blocked.bin";
  make_file('A', f, 5000);  // one whole-file write, which the injection fails
  std::string out;
  ASSERT_EQ(ctl('B', "diag fail-write=" + f, &out), 0) << out;
  ctl('A', "sync", &out);
  EXPECT_NE(sha1('B', f), sha1('A', f));
  // Once the cause is gone, the next exchange converges.
  ASSERT_EQ(ctl('B', "diag fail-none", &out), 0) << out;
  sync_ok('A');
  EXPECT_EQ(sha1('B', f), sha1('A', f));
}

TEST_F(Obstacles, NamesWithLeadingBlanksReplicateAndStay) {
  const std::string lead = std::string(kArea0) + " lead.txt";
  const std::string own = std::string(kArea1) + "  own.txt";
  const std::string mirror = std::string(kArea2) + "  own.txt";
  for (char em : {'A', 'B'}) run(em, "printf 'same on both' > '" + lead + "'");
  make_file('A', own, 5000);
  long long before = stat_counter('B', "Chunk writes from peer");
  sync_ok('A');
  // The identical file moved nothing; the new one moved once.
  EXPECT_EQ(stat_counter('B', "Chunk writes from peer") - before, 1);
  EXPECT_EQ(sha1('B', mirror), sha1('A', own));
  // Neither side's exchange churns them or drops the mirror.
  sync_ok('B');
  sync_ok('A');
  EXPECT_EQ(stat_counter('B', "Chunk writes from peer") - before, 1);
  EXPECT_EQ(sha1('B', mirror), sha1('A', own));
  EXPECT_EQ(sha1('B', lead), sha1('A', lead));
  EXPECT_FALSE(exists('B', std::string(kArea0) + "lead.txt"));
  EXPECT_FALSE(exists('A', std::string(kArea2) + "own.txt"));
}

}  // namespace
}  // namespace pair_test
