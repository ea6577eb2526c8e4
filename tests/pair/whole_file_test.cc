// A file that the peer protocol changes is replaced whole: readers on the
// receiving EM see the old content or the new one, never a mixture, and an
// exchange cut halfway leaves the old file whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "testing/test_util.h"
#include "tests/pair/testing/pair_fixture.h"

namespace pair_test {
namespace {

using namespace std::chrono_literals;

class WholeFile : public PairTest {
 protected:
  // Ends the EM's pairmirror at once, from here: a command run inside the
  // EM would take long to start on a loaded machine.
  int kill_pairmirror(char em) {
    int pid =
        std::atoi(test_util::read_file(em_root(em) + "/run/em-platform/PAIR_MIRR.pid").c_str());
    return pid > 0 ? ::kill(pid, SIGKILL) : -1;
  }
  int start_pairmirror(char em) {
    std::string out;
    int rc = exec_on(em, EmPair::program("redundancy_health/pairmirror/pairmirror"), &out);
    EXPECT_EQ(rc, 0) << out;
    return rc;
  }
  // The EM's files as seen from the host, through its namespace holder.
  std::string em_root(char em) {
    std::string pid = test_util::read_file("/run/em-sim/" + pair_->name() + "/" + em + ".pid");
    pid.erase(std::remove(pid.begin(), pid.end(), '\n'), pid.end());
    return "/proc/" + pid + "/root";
  }
  // Names beginning with TempUpdate_ in `folder` on `em`.
  int temp_copies(char em, const std::string &folder) {
    std::string out;
    exec_on(em, "ls -a '" + folder + "' | grep -c '^TempUpdate_'", &out);
    return std::atoi(out.c_str());
  }
};

// 50 replacements through the update service on A: all chunks new, one or
// two chunks changed, the file cut shorter or made longer. A reader loop on
// B hashes the file as fast as it can; every hash it sees must be one of
// the versions.
TEST_F(WholeFile, ReaderOnThePeerNeverSeesAMixture) {
  const std::string dir = std::string(kArea0) + "torn";
  const std::string file = dir + "/multi chunk.bin";
  make_file('A', file, 200000);
  sync_ok('A');
  ASSERT_EQ(sha1('B', file), sha1('A', file));

  std::string out;
  ASSERT_EQ(exec_on('B',
                    "rm -f /tmp/stop-reader /tmp/reader-done; (while [ ! -e /tmp/stop-reader ];"
                    " do sha1sum < '" +
                        file +
                        "' | cut -c1-40; done; touch /tmp/reader-done)"
                        " > /tmp/seen.txt 2>&1 < /dev/null &",
                    &out),
            0)
      << out;

  const std::string script = R"PY(
import hashlib, os, random, subprocess, sys
path, peer_root, tool = sys.argv[1], sys.argv[2], sys.argv[3:]
def peer_sum():
    with open(peer_root + path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()
data = open(path, "rb").read()
print(hashlib.sha1(data).hexdigest())
rnd = random.Random(7)
for i in range(50):
    d = bytearray(data)
    kind = i % 4
    if kind == 0:
        d = bytearray(os.urandom(200000))
    else:
        for k in rnd.sample(range(len(d) // 65536 + 1), 1 if kind == 1 else 2):
            n = len(d[k * 65536:(k + 1) * 65536])
            d[k * 65536:k * 65536 + n] = os.urandom(n)
        if kind == 3:
            d = d[:rnd.randrange(150000, 200000)] if len(d) >= 200000 else d + os.urandom(200000 - len(d))
    r = subprocess.run(tool + [path], input=bytes(d), stdout=subprocess.DEVNULL)
    if r.returncode != 0:
        print("replacement", i, "ended with", r.returncode)
        sys.exit(1)
    data = bytes(d)
    print(hashlib.sha1(data).hexdigest())
    if peer_sum() != hashlib.sha1(data).hexdigest():
        print("replacement", i, "answered done on both before B had it")
)PY";
  // B's files as seen from A, through the namespace holder of EM B.
  std::string peer_root = em_root('B');
  std::string versions;
  ASSERT_EQ(exec_on('A',
                    "python3 -c '" + script + "' '" + file + "' " + peer_root + " " +
                        EmPair::program("tools/pm-replace/pm-replace"),
                    &versions),
            0)
      << versions;
  exec_on('B', "touch /tmp/stop-reader");
  ASSERT_TRUE(test_util::wait_for([&] { return exists('B', "/tmp/reader-done"); }, 60s));

  std::set<std::string> known;
  std::istringstream vs(versions);
  for (std::string line; std::getline(vs, line);) known.insert(line);
  EXPECT_EQ(known.size(), 51u) << versions;  // also no "answered done on both" line
  std::string seen;
  exec_on('B', "cat /tmp/seen.txt", &seen);
  std::istringstream ss(seen);
  int reads = 0, mixtures = 0;
  for (std::string line; std::getline(ss, line); ++reads)
    if (!known.count(line)) ++mixtures;
  EXPECT_GT(reads, 50);
  EXPECT_EQ(mixtures, 0) << "of " << reads << " reads";
  EXPECT_EQ(sha1('B', file), sha1('A', file));
  EXPECT_EQ(temp_copies('B', dir), 0);
}

// A large change is under way when one daemon dies: the file on the
// receiving side keeps its old content, whole.
TEST_F(WholeFile, DaemonKilledHalfwayLeavesTheOldFileWhole) {
  struct Case {
    const char *name;
    char initiator, victim, receiver;
    std::string sent, received;  // the file on the sending and receiving EM
  } cases[] = {
      // A pushes its shared area to B; B dies while receiving.
      {"push, receiver killed", 'A', 'B', 'B', std::string(kArea0) + "big/file.bin",
       std::string(kArea0) + "big/file.bin"},
      // B pulls A's own area into its mirror; A dies while sending.
      {"pull, sender killed", 'B', 'A', 'B', std::string(kArea1) + "big/file.bin",
       std::string(kArea2) + "big/file.bin"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.received.substr(0, c.received.rfind('/'));
    make_file('A', c.sent, 100L * 1024 * 1024);
    sync_ok(c.initiator);
    std::string old_sum = sha1(c.receiver, c.received);
    ASSERT_EQ(old_sum, sha1('A', c.sent));

    // Every chunk of the 1,600 changes; the daemon dies once the
    // receiver's copy is under way. On a loaded machine the kill may land
    // only after the whole transfer has ended, so that nothing was cut:
    // the receiver then has the new content whole, and the case is tried
    // again with newer content.
    const std::string seen_folder = em_root(c.receiver) + folder;
    auto copy_under_way = [&] {
      std::error_code ec;
      for (const auto &e : std::filesystem::directory_iterator(seen_folder, ec))
        if (e.path().filename().string().rfind("TempUpdate_", 0) == 0) return true;
      return false;
    };
    bool cut = false;
    for (int attempt = 0; attempt < 3 && !cut; ++attempt) {
      make_file('A', c.sent, 100L * 1024 * 1024);
      const std::string new_sum = sha1('A', c.sent);
      auto sync = std::async(std::launch::async, [&] { return ctl(c.initiator, "sync"); });
      ASSERT_TRUE(test_util::wait_for(copy_under_way, 60s)) << "the transfer did not start";
      std::this_thread::sleep_for(300ms);
      ASSERT_EQ(kill_pairmirror(c.victim), 0);
      ASSERT_EQ(sync.wait_for(90s), std::future_status::ready);
      sync.get();

      const std::string after_kill = sha1(c.receiver, c.received);
      cut = after_kill != new_sum;
      if (cut) {
        EXPECT_EQ(after_kill, old_sum)
            << "the file was torn (the new content is " << new_sum << ")";
      }
      EXPECT_EQ(mode(c.receiver, c.received), "644");
      EXPECT_LE(temp_copies(c.receiver, folder), 1);
      if (c.victim == c.receiver) exec_on(c.receiver, "rm -f '" + folder + "'/TempUpdate_*");

      // The daemon comes back; the active A syncs on its join.
      ASSERT_EQ(start_pairmirror(c.victim), 0);
      EXPECT_TRUE(
          test_util::wait_for([&] { return sha1(c.receiver, c.received) == new_sum; }, 120s));
      EXPECT_EQ(temp_copies(c.receiver, folder), 0);
      old_sum = new_sum;
    }
    EXPECT_TRUE(cut) << "every transfer ended before its daemon was killed";
  }
}

}  // namespace
}  // namespace pair_test
