// The update service and the peer work on the files a client's paths
// name: canonical paths, placed in their area before the role check, and a
// repeated rename on the peer's own view of the areas. Checked from outside
// the daemons with sha1sum and stat.
#include <gtest/gtest.h>

#include <string>

#include "tests/pair/testing/pair_fixture.h"

namespace pair_test {
namespace {

class ClientPaths : public PairTest {};

TEST_F(ClientPaths, ThePeerRepeatsARenameOnItsViewOfTheAreas) {
  // Each EM has its own mine.txt in area 1; each mirrors the other's.
  const std::string mine = std::string(kArea1) + "mine.txt";
  const std::string yours = std::string(kArea1) + "yours.txt";
  const std::string shared_old = std::string(kArea0) + "old name";
  const std::string shared_new = std::string(kArea0) + "dir/new name";
  make_file('A', mine, 3000);
  make_file('B', mine, 4000);
  make_file('A', shared_old, 90000);
  ASSERT_EQ(exec_on('A', std::string("mkdir -p '") + kArea0 + "dir'"), 0);
  ASSERT_EQ(exec_on('B', std::string("mkdir -p '") + kArea0 + "dir'"), 0);
  sync_ok('A');
  const std::string a_data = sha1('A', mine), b_data = sha1('B', mine);
  ASSERT_EQ(sha1('B', std::string(kArea2) + "mine.txt"), a_data);
  ASSERT_EQ(sha1('A', std::string(kArea2) + "mine.txt"), b_data);

  long long writes = stat_counter('B', "Chunk writes from peer");
  std::string out;
  ASSERT_EQ(update('A', mine, yours, &out), 0) << out;
  ASSERT_EQ(update('A', shared_old, shared_new, &out), 0) << out;
  // B renamed its mirror of A's file, not its own file of that name, and
  // nothing had to be transferred.
  EXPECT_EQ(sha1('B', mine), b_data);
  EXPECT_FALSE(exists('B', yours));
  EXPECT_EQ(sha1('B', std::string(kArea2) + "yours.txt"), a_data);
  EXPECT_FALSE(exists('B', std::string(kArea2) + "mine.txt"));
  EXPECT_EQ(sha1('A', std::string(kArea2) + "mine.txt"), b_data);
  EXPECT_EQ(sha1('B', shared_new), sha1('A', shared_new));
  EXPECT_FALSE(exists('B', shared_old));
  EXPECT_EQ(stat_counter('B', "Chunk writes from peer"), writes);
}

TEST_F(ClientPaths, PathsAreCanonicalBeforeTheRoleCheck) {
  const std::string a0(kArea0), a1(kArea1);
  // On the standby, every spelling of a shared-area path is refused.
  make_file('B', a1 + "TempUpdate_s", 100);
  make_file('B', a0 + "kept", 100);
  const std::string kept = sha1('B', a0 + "kept");
  const std::string spellings[] = {
      "/mnt/part.persistent//replicated_by_active_em/x",
      "/run/replicated_by_active_em/x",
      a1 + "../replicated_by_active_em/x",
  };
  std::string out;
  for (const std::string &dst : spellings) {
    EXPECT_EQ(update('B', a1 + "TempUpdate_s", dst, &out), 1) << dst;
    EXPECT_TRUE(has(out, "Attempt to update shared replicated area while not active '")) << out;
  }
  EXPECT_EQ(ctl('B', "delete '/run/replicated_by_active_em/../replicated_by_active_em/y'", &out),
            1);
  EXPECT_EQ(ctl('B', "delete '" + a1 + "/../replicated_by_active_em/kept'", &out), 1);
  EXPECT_TRUE(has(out, "Attempt to update shared replicated area while not active")) << out;
  EXPECT_TRUE(exists('B', a1 + "TempUpdate_s"));
  EXPECT_FALSE(exists('B', a0 + "x"));
  EXPECT_FALSE(exists('B', std::string(kArea3) + "x"));
  EXPECT_EQ(sha1('B', a0 + "kept"), kept);

  // On the active EM the canonical path is used, on both EMs.
  make_file('A', a0 + "TempUpdate_c", 2000, "600");
  const std::string want = sha1('A', a0 + "TempUpdate_c");
  ASSERT_EQ(update('A', a0 + "./TempUpdate_c", a1 + "../replicated_by_active_em//c", &out), 0)
      << out;
  EXPECT_TRUE(has(out, "remote_ok:    yes")) << out;
  for (char em : {'A', 'B'}) {
    EXPECT_EQ(sha1(em, a0 + "c"), want) << em;
    EXPECT_EQ(mode(em, a0 + "c"), "600") << em;
  }
  make_file('A', std::string(kArea3) + "TempUpdate_v", 500);
  ASSERT_EQ(update('A', "/run/replicated_by_active_em/TempUpdate_v",
                   "/run/replicated_by_active_em/v", &out),
            0)
      << out;
  EXPECT_EQ(sha1('B', std::string(kArea3) + "v"), sha1('A', std::string(kArea3) + "v"));

  // Paths outside every area, or through a link, are refused on any EM.
  make_file('A', a0 + "TempUpdate_o", 100);
  ASSERT_EQ(exec_on('A', "mkdir -p /tmp/away && ln -s /tmp/away '" + a0 + "away'"), 0);
  struct Refusal {
    std::string dst;
    const char *reason;
  } refusals[] = {
      {"/tmp/escaped", "Path is not inside a replicated area"},
      {a0 + "../../../tmp/escaped", "Path is not inside a replicated area"},
      {a0 + "away/escaped", "Path goes through a symbolic link"},
  };
  for (const Refusal &r : refusals) {
    EXPECT_EQ(update('A', a0 + "TempUpdate_o", r.dst, &out), 1) << r.dst;
    EXPECT_TRUE(has(out, std::string("Could not update file (") + r.reason + "): ")) << out;
    EXPECT_TRUE(has(out, "expected:     yes")) << out;
  }
  EXPECT_TRUE(exists('A', a0 + "TempUpdate_o"));
  EXPECT_FALSE(exists('A', "/tmp/escaped"));
  EXPECT_FALSE(exists('A', "/tmp/away/escaped"));
}

}  // namespace
}  // namespace pair_test
