// scripts/em-sim: the pair comes up with both daemons and a two-node
// membership, each EM is private, and `down` leaves nothing behind, also
// after a failed or partial up.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "testing/em_pair.h"
#include "testing/test_util.h"

namespace {

using test_support::EmPair;
namespace fs = std::filesystem;

std::string state_dir(const std::string &name) {
  return "/run/em-sim/" + name;
}

// Pids that `em-sim status` shows, plus the two holders.
std::set<int> sim_pids(const std::string &name, const std::string &status) {
  std::set<int> pids;
  for (size_t at = status.find("(pid "); at != std::string::npos; at = status.find("(pid ", at + 1))
    pids.insert(std::stoi(status.substr(at + 5)));
  for (const char *em : {"A", "B"}) {
    std::string holder = test_util::read_file(state_dir(name) + "/" + em + ".pid");
    if (!holder.empty()) pids.insert(std::stoi(holder));
  }
  return pids;
}

int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Running, not merely waiting to be reaped by init.
bool alive(int pid) {
  std::string stat = test_util::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// No namespace, state, mount, link or process of pair `name` remains.
void expect_nothing_left(const std::string &name, const std::set<int> &pids) {
  for (char em : {'A', 'B'})
    EXPECT_FALSE(fs::exists("/run/netns/" + name + em)) << "netns " << name << em;
  EXPECT_FALSE(fs::exists(state_dir(name)));
  std::string mounts = test_util::read_file("/proc/self/mountinfo");
  EXPECT_EQ(mounts.find("/run/netns/" + name), std::string::npos) << mounts;
  std::string addrs;
  test_util::run("ip -o addr show", &addrs);
  EXPECT_EQ(addrs.find("198.51.100."), std::string::npos) << addrs;
  for (int pid : pids) EXPECT_FALSE(alive(pid)) << "pid " << pid << " of the pair still runs";
}

TEST(EmSim, UpThenDownTwiceLeavesNothingBehind) {
  EmPair pair;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string out;
    ASSERT_EQ(pair.up(&out), 0) << out;
    ASSERT_EQ(pair.status(&out), 0) << out;
    EXPECT_EQ(count(out, "2 of 2 nodes joined"), 2) << out;
    EXPECT_EQ(count(out, "pairmirror:  running"), 2) << out;
    std::set<int> pids = sim_pids(pair.name(), out);
    EXPECT_GE(pids.size(), 6u) << out;  // 2 holders, 2 corosync, 2 pairmirror

    ASSERT_EQ(pair.down(&out), 0) << out;
    expect_nothing_left(pair.name(), pids);
  }
}

TEST(EmSim, EachEmHasItsOwnRoleAndPrivateFolders) {
  EmPair pair;
  std::string out;
  ASSERT_EQ(pair.up(&out), 0) << out;

  const struct {
    char em;
    const char *conf;
  } cases[] = {{'A', "role=active\nbay=1\nmate=2\n"}, {'B', "role=standby\nbay=2\nmate=1\n"}};
  for (const auto &c : cases) {
    ASSERT_EQ(pair.exec_on(c.em, "cat /var/lib/em-platform/em.conf", &out), 0) << out;
    EXPECT_NE(out.find(c.conf), std::string::npos) << c.em << ": " << out;
    EXPECT_EQ(pair.exec_on(c.em,
                           "test -d /mnt/part.persistent/replicated_by_active_em && "
                           "test -d /mnt/part.persistent/replicated_by_this_em && "
                           "test -d /mnt/part.persistent/replicated_by_other_em && "
                           "test -d /var/run/replicated_by_active_em",
                           &out),
              0)
        << c.em << ": " << out;
  }

  // A file written in one EM is not seen by the other or by the host.
  for (const char *dir : {"/tmp", "/mnt/part.persistent/replicated_by_active_em",
                          "/var/run/replicated_by_active_em"}) {
    std::string file = std::string(dir) + "/em-sim-probe-" + pair.name();
    ASSERT_EQ(pair.exec_on('A', "echo a > " + file, &out), 0) << out;
    EXPECT_NE(pair.exec_on('B', "test -e " + file), 0) << file;
    EXPECT_FALSE(fs::exists(file)) << file;
  }

  // The link joins exactly the two EMs.
  ASSERT_EQ(pair.exec_on('B', "ip -o addr show dev eth0", &out), 0) << out;
  EXPECT_NE(out.find("198.51.100.2/24"), std::string::npos) << out;

  ASSERT_EQ(pair.role('B', "active", &out), 0) << out;
  ASSERT_EQ(pair.exec_on('B', "cat /var/lib/em-platform/em.conf", &out), 0);
  EXPECT_NE(out.find("role=active\n"), std::string::npos) << out;
  EXPECT_NE(pair.role('B', "primary", &out), 0);
}

// A fake build folder (outside the EM's private folders) whose pairmirror
// fails to start.
class FailingBuild {
 public:
  FailingBuild() : dir_(fs::current_path() / ("fake-build-" + EmPair::unique_name())) {
    fs::create_directories(dir_ / "redundancy_health/pairmirror");
    test_util::write_file(dir_ / "redundancy_health/pairmirror/pairmirror",
                          "#!/bin/sh\necho 'cannot start' >&2\nexit 1\n", 0755);
  }
  ~FailingBuild() { fs::remove_all(dir_); }
  std::string path() const { return dir_; }

 private:
  fs::path dir_;
};

TEST(EmSim, FailedUpUndoesItselfAndDownCleansLeftovers) {
  EmPair pair;
  FailingBuild build;
  std::string sim = test_util::source_dir() + "/scripts/em-sim";
  std::string env = "EM_SIM_NAME=" + pair.name() + " EM_BUILD_DIR=" + build.path() + " ";

  std::string out;
  EXPECT_NE(test_util::run(env + sim + " up 2>&1", &out), 0);
  EXPECT_NE(out.find("up failed: pairmirror of EM A"), std::string::npos) << out;
  EXPECT_NE(out.find("cannot start"), std::string::npos) << out;  // the log is shown
  expect_nothing_left(pair.name(), {});

  // Leftovers of a crashed run: a namespace with a process in it.
  std::string ns = pair.netns('A');
  ASSERT_EQ(test_util::run("ip netns add " + ns), 0);
  ASSERT_EQ(
      test_util::run(
          "setsid ip netns exec " + ns + " sleep 1000 </dev/null >/dev/null 2>&1 & echo $!", &out),
      0);
  int sleeper = std::stoi(out);
  ASSERT_TRUE(test_util::wait_for([&] {
    std::string pids;
    test_util::run("ip netns pids " + ns, &pids);
    return !pids.empty();
  }));
  EXPECT_NE(test_util::run(env + sim + " up 2>&1", &out), 0);
  EXPECT_NE(out.find("run 'em-sim down' first"), std::string::npos) << out;

  ASSERT_EQ(pair.down(&out), 0) << out;
  expect_nothing_left(pair.name(), {sleeper});
}

}  // namespace
