// Every reply of the update service says what happened to that request:
// under many clients while the pair splits and a daemon restarts, when the
// peer cannot write, when the daemon stops mid-request and when a refusal
// comes just before the peer rejoins. A second daemon start leaves the
// running daemon's pid file alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_util.h"
#include "tests/pair/testing/pair_fixture.h"

namespace pair_test {
namespace {

using namespace std::chrono_literals;

class ReplyTruth : public PairTest {
 protected:
  static bool has(const std::string &out, const std::string &text) {
    return out.find(text) != std::string::npos;
  }
  // Programs of the EM's own build, started inside it (exec_on).
  std::string pm_replace() { return EmPair::program("tools/pm-replace/pm-replace"); }
  std::string pairmirror() { return EmPair::program("redundancy_health/pairmirror/pairmirror"); }
  // The content of a file on `em`, or "missing".
  std::string content(char em, const std::string &path) {
    std::string out;
    return exec_on(em, "cat '" + path + "'", &out) == 0 ? out : "missing";
  }
  std::string daemon_pid(char em, const char *identity) {
    std::string pid;
    exec_on(em, std::string("cat /run/em-platform/") + identity + ".pid", &pid);
    return pid;
  }
  // Stops pairmirror on `em` and waits until the process has ended.
  void stop_pairmirror(char em) {
    std::string pid = daemon_pid(em, "PAIR_MIRR");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(ctl(em, "diag exit"), 0);
    ASSERT_TRUE(test_util::wait_for([&] { return exec_on(em, "kill -0 " + pid) != 0; }, 30s));
  }
  void start_pairmirror(char em) {
    std::string out;
    ASSERT_EQ(exec_on(em, pairmirror(), &out), 0) << out;
  }
  size_t log_count(char em, const std::string &text) {
    std::string out;
    exec_on(em, "grep -cF '" + text + "' /var/log/em-platform/debug.log", &out);
    return std::stoul(out.empty() ? "0" : out);
  }
};

char peer_of(char em) {
  return em == 'A' ? 'B' : 'A';
}

// One client's request and what it found right after the reply.
struct outcome {
  std::string dst;
  int status;  // pm-replace: 0 both, 3 here only, 1 not done, 2 no daemon
  std::string output;
  std::string here, there;  // the destination here, its mirror on the peer
};

TEST_F(ReplyTruth, ConcurrentClientsWhileThePairSplitsAndADaemonRestarts) {
  constexpr int kClientsPerEm = 25;
  std::atomic<bool> stop{false};
  // Each client replaces files of its own in its EM's area 1 (mirrored into
  // the peer's area 2), one after the other, until the disturbances end.
  auto client = [&](char em, int id) {
    std::vector<outcome> seen;
    for (int k = 0; k == 0 || !stop; ++k) {
      std::string name = std::string("c") + em + std::to_string(id) + "_" + std::to_string(k);
      outcome o;
      o.dst = std::string(kArea1) + name;
      std::string text = "content of " + name + "\n";
      o.status = exec_on(em,
                         "printf '" + text.substr(0, text.size() - 1) + "\\n' | " + pm_replace() +
                             " '" + o.dst + "'",
                         &o.output);
      o.here = content(em, o.dst);
      o.there = o.status == 0 ? content(peer_of(em), std::string(kArea2) + name) : "";
      bool done_here = o.status == 0 || o.status == 3;
      bool not_done = o.status == 1;
      EXPECT_TRUE(o.status >= 0 && o.status <= 3) << o.output;
      if (done_here) {
        EXPECT_EQ(o.here, text) << name << ": " << o.output;
      }
      if (o.status == 0) {
        EXPECT_EQ(o.there, text) << name << ": reported done on both";
      }
      if (not_done) {
        EXPECT_EQ(o.here, "missing") << name << ": reported not done: " << o.output;
      }
      seen.push_back(o);
      if (o.status == 2) std::this_thread::sleep_for(500ms);  // no daemon here just now
    }
    return seen;
  };
  std::vector<std::future<std::vector<outcome>>> clients;
  for (char em : {'A', 'B'}) {
    for (int i = 0; i < kClientsPerEm; ++i)
      clients.push_back(std::async(std::launch::async, client, em, i));
  }

  // The peer's link goes down for a few seconds, then its daemon stops for
  // a few seconds.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(exec_on('B', "ip link set eth0 down"), 0);
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(exec_on('B', "ip link set eth0 up"), 0);
  std::this_thread::sleep_for(5s);
  stop_pairmirror('B');
  std::this_thread::sleep_for(4s);
  start_pairmirror('B');
  std::this_thread::sleep_for(5s);
  stop = true;

  int counts[4] = {0, 0, 0, 0};
  for (auto &c : clients) {
    ASSERT_EQ(c.wait_for(300s), std::future_status::ready) << "a client got no reply";
    for (const outcome &o : c.get()) counts[o.status & 3] += 1;
  }
  std::cout << "replies: done on both " << counts[0] << ", here only " << counts[3] << ", not done "
            << counts[1] << ", no daemon " << counts[2] << "\n";
  EXPECT_GT(counts[0], 0);
  for (char em : {'A', 'B'}) {
    // No request ran empty, and no client left its temp file behind.
    EXPECT_EQ(log_count(em, "Received unparseable RPC message"), 0u) << em;
    std::string temps;
    exec_on(em, std::string("ls -a ") + kArea1 + " | grep -c TempUpdate_", &temps);
    EXPECT_EQ(temps, "0\n") << em;
  }
}

TEST_F(ReplyTruth, PeerThatCannotWriteMakesTheReplyDoneHereOnly) {
  std::string dst = std::string(kArea0) + "cannot-write.bin";
  ASSERT_EQ(ctl('B', "diag fail-write=" + dst), 0);
  make_file('A', std::string(kArea0) + "TempUpdate_cw", 3000);
  std::string want = sha1('A', std::string(kArea0) + "TempUpdate_cw");
  std::string out;
  EXPECT_EQ(ctl('A', "update '" + std::string(kArea0) + "TempUpdate_cw' '" + dst + "'", &out), 1);
  EXPECT_TRUE(has(out, "local_ok:     yes")) << out;
  EXPECT_TRUE(has(out, "remote_ok:    no")) << out;
  EXPECT_TRUE(has(out, "peer_present: Y")) << out;
  EXPECT_TRUE(
      has(out, "reason:       Peer: Unable to update file (Numerical argument out of domain)"))
      << out;
  EXPECT_EQ(sha1('B', dst), "missing");
  // B can write again. The initiator logged the peer's failure and counted
  // it; the resync it armed (about 5 s later; if that one fails too, 100 s
  // after it) brings B into line.
  ASSERT_EQ(ctl('B', "diag fail-none"), 0);
  EXPECT_EQ(sha1('A', dst), want);
  EXPECT_GE(log_count('A', "Sync Error: Peer: Unable to update file"), 1u);
  EXPECT_GE(log_count('A', "Replication failed, consecutive errors=1"), 1u);
  EXPECT_TRUE(test_util::wait_for([&] { return sha1('B', dst) == want; }, 180s));
}

TEST_F(ReplyTruth, ExitWhileARenameIsInFlightReportsItDoneHere) {
  ASSERT_EQ(ctl('A', "diag statemachine-stuck"), 0);
  std::string dst = std::string(kArea0) + "in-flight";
  make_file('A', std::string(kArea0) + "TempUpdate_if", 100);
  std::string want = sha1('A', std::string(kArea0) + "TempUpdate_if");
  auto rename = std::async(std::launch::async, [&] {
    std::string out;
    int rc = ctl('A', "update '" + std::string(kArea0) + "TempUpdate_if' '" + dst + "'", &out);
    return std::make_pair(rc, out);
  });
  ASSERT_TRUE(test_util::wait_for([&] { return log_count('A', "SYNC RPC rename") > 0; }, 30s));
  ASSERT_EQ(ctl('A', "diag exit"), 0);
  ASSERT_EQ(rename.wait_for(60s), std::future_status::ready);
  auto [rc, out] = rename.get();
  EXPECT_EQ(rc, 1) << out;
  EXPECT_TRUE(has(out, "local_ok:     yes")) << out;
  EXPECT_TRUE(has(out, "remote_ok:    no")) << out;
  EXPECT_TRUE(has(out, "reason:       Daemon is shutting down")) << out;
  EXPECT_EQ(sha1('A', dst), want);
}

TEST_F(ReplyTruth, RefusedRequestsSayNotDone) {
  // Freeze B: each request on A then hangs until its time-out, so clients
  // pile up faster than they are served, until new ones are refused.
  ASSERT_EQ(ctl('B', "diag statemachine-stuck"), 0);
  const std::string sync = EmPair::program("tools/pairmirrorctl/pairmirrorctl") + " sync";
  struct client {
    bool is_ctl;
    std::string dst;  // pm-replace only
    std::future<std::pair<int, std::string>> reply;
    bool seen = false;
  };
  std::vector<client> clients;
  auto start = [&](bool is_ctl, const std::string &dst) {
    std::string cmd = is_ctl ? sync : "echo '{}' | " + pm_replace() + " '" + dst + "' 2>&1";
    clients.push_back({is_ctl, dst, std::async(std::launch::async, [this, cmd] {
                         std::string out;
                         int rc = exec_on('A', cmd, &out);
                         return std::make_pair(rc, out);
                       })});
  };
  for (int i = 0; i < 100; ++i) start(true, "");
  // Probes, one a second, pairmirrorctl and pm-replace in turn, until each
  // kind was refused.
  std::string ctl_out, replace_out;
  for (int probe = 0; probe < 300 && (ctl_out.empty() || replace_out.empty()); ++probe) {
    start(probe % 2 == 0, std::string(kArea1) + "probe" + std::to_string(probe));
    std::this_thread::sleep_for(1s);
    for (client &c : clients) {
      if (c.seen || c.reply.wait_for(0s) != std::future_status::ready) continue;
      c.seen = true;
      auto [rc, out] = c.reply.get();
      if (!has(out, "Too many RPC calls are already waiting")) continue;
      EXPECT_EQ(rc, 1) << out;
      if (c.is_ctl) {
        ctl_out = out;
      } else {
        replace_out = out;
        EXPECT_FALSE(exists('A', c.dst)) << out;
      }
    }
  }
  EXPECT_TRUE(has(ctl_out, "local_ok:     no")) << ctl_out;
  EXPECT_TRUE(has(ctl_out, "remote_ok:    no")) << ctl_out;
  EXPECT_TRUE(has(replace_out, "not replaced: Too many RPC calls are already waiting"))
      << replace_out;

  ASSERT_EQ(ctl('B', "diag statemachine-notstuck"), 0);
  for (client &c : clients) {
    if (!c.seen) {
      ASSERT_EQ(c.reply.wait_for(900s), std::future_status::ready);
    }
  }
  // No temp file of any client is left behind.
  std::string out;
  exec_on('A', std::string("ls -a ") + kArea1, &out);
  EXPECT_FALSE(has(out, "TempUpdate_")) << out;
}

TEST_F(ReplyTruth, RefusalJustBeforeThePeerRejoinsKeepsTheInitialSync) {
  stop_pairmirror('B');
  std::string out;
  // Refused (expected, 0x2A) while B is away.
  EXPECT_EQ(ctl('A', std::string("delete '") + kArea0 + "never-was'", &out), 1);
  EXPECT_TRUE(has(out, "expected:     yes")) << out;
  std::string fresh = std::string(kArea0) + "fresh.bin";
  make_file('A', fresh, 4000);
  start_pairmirror('B');
  // B's join makes the active A sync by itself.
  EXPECT_TRUE(test_util::wait_for([&] { return sha1('B', fresh) == sha1('A', fresh); }, 60s));
}

TEST_F(ReplyTruth, SecondStartLeavesTheRunningDaemonsPidFile) {
  struct Case {
    const char *identity;
    std::string binary;
  } cases[] = {
      {"PAIR_MIRR", pairmirror()},
      {"kova_events_d", EmPair::program("em_rest/events/kova_events_main/kova_events")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.identity);
    std::string pid = daemon_pid('A', c.identity);
    ASSERT_FALSE(pid.empty());
    std::string out;
    EXPECT_NE(exec_on('A', c.binary, &out), 0) << out;
    EXPECT_TRUE(has(out, "already running")) << out;
    EXPECT_EQ(daemon_pid('A', c.identity), pid);
    EXPECT_EQ(exec_on('A', "kill -0 " + pid), 0);
  }
  sync_ok('A');
}

}  // namespace
}  // namespace pair_test
