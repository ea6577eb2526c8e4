// Local clients change replicated files through pairmirror: the atomic
// rename, the delete and the refusals, with what both sides report.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "testing/test_util.h"
#include "tests/pair/testing/pair_fixture.h"

namespace pair_test {
namespace {

using namespace std::chrono_literals;

class UpdateService : public PairTest {
 protected:
  // Line number of the first line at or after `from` that holds `text`, or 0.
  size_t log_line(char em, const std::string &text, size_t from = 1) {
    std::string out;
    exec_on(em,
            "tail -n +" + std::to_string(from) +
                " /var/log/em-platform/debug.log | grep -nF -m1 '" + text + "' | cut -d: -f1",
            &out);
    return out.empty() ? 0 : std::stoul(out) + from - 1;
  }
  // Starts `pairmirrorctl update SRC DST` on `em` as soon as its debug log
  // holds `text` at or after line `from` (waits up to a minute). The wait
  // runs inside the EM, so the request follows that line within
  // milliseconds even where starting a command in an EM is slow.
  std::future<std::pair<int, std::string>> update_once_logged(char em, const std::string &text,
                                                              size_t from, const std::string &src,
                                                              const std::string &dst) {
    std::string cmd = "for i in $(seq 3000); do tail -n +" + std::to_string(from) +
                      " /var/log/em-platform/debug.log | grep -qF '" + text +
                      "' && break; sleep 0.02; done; " +
                      EmPair::program("tools/pairmirrorctl/pairmirrorctl") + " update '" + src +
                      "' '" + dst + "'";
    return std::async(std::launch::async, [this, em, cmd] {
      std::string out;
      int rc = exec_on(em, cmd, &out);
      return std::make_pair(rc, out);
    });
  }
  size_t debug_log_count(char em, const std::string &text) {
    std::string out;
    exec_on(em, "grep -cF '" + text + "' /var/log/em-platform/debug.log", &out);
    return std::stoul(out.empty() ? "0" : out);
  }
};

TEST_F(UpdateService, RenameIsInPlaceOnBothEMsWhenTheReplyComes) {
  for (const char *area : {kArea0, kArea1}) {
    SCOPED_TRACE(area);
    std::string dst = std::string(area) + "config/settings.bin";
    std::string tmp = std::string(area) + "config/TempUpdate_settings.bin";
    make_file('A', dst, 200000);
    sync_ok('A');
    std::string digest = std::string(area) + "config/.$SyncDigest$settings.bin";
    ASSERT_TRUE(exists('A', digest));
    std::string old_digest;
    exec_on('A', "cat '" + digest + "'", &old_digest);

    make_file('A', tmp, 300000, "600");
    std::string want = sha1('A', tmp);
    std::string out;
    ASSERT_EQ(update('A', tmp, dst, &out), 0) << out;
    EXPECT_TRUE(has(out, "remote_ok:    yes")) << out;
    EXPECT_TRUE(has(out, "peer_present: Y")) << out;
    std::string mirrored = area == kArea1 ? std::string(kArea2) + "config/settings.bin" : dst;
    EXPECT_EQ(sha1('A', dst), want);
    EXPECT_EQ(sha1('B', mirrored), want);
    EXPECT_EQ(mode('B', mirrored), "600");
    EXPECT_FALSE(exists('A', tmp));
    EXPECT_FALSE(exists('B', tmp));
    // The digest file of the old content is gone (the exchange's scan
    // wrote one for the new content).
    std::string new_digest;
    exec_on('A', "cat '" + digest + "' 2>/dev/null", &new_digest);
    EXPECT_NE(new_digest, old_digest);
    EXPECT_TRUE(has(new_digest, "Digest-V1 300000 ")) << new_digest;
  }
}

// A replaced file that the platform knows by name is handed to it on the
// peer once written there; the same name in a folder is not.
TEST_F(UpdateService, PeerHandsKnownFilesToThePlatform) {
  struct Case {
    std::string dst;
    const char *item;  // the platform's line, or null when none is due
  } cases[] = {
      {std::string(kArea0) + "ip_addr_config.json", "use_replicated_data(item=2)"},
      {std::string(kArea0) + "passwd", "use_replicated_data(item=12)"},
      {std::string(kArea0) + "etc/passwd", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dst);
    const std::string taken = "Initiated processing of updated file " + c.dst;
    const size_t taken_before = debug_log_count('B', taken);
    const size_t item_before = c.item ? debug_log_count('B', c.item) : 0;
    const std::string tmp = c.dst.substr(0, c.dst.rfind('/') + 1) + "TempUpdate_known";
    make_file('A', tmp, 300);
    std::string out;
    ASSERT_EQ(update('A', tmp, c.dst, &out), 0) << out;
    ASSERT_TRUE(has(out, "remote_ok:    yes")) << out;
    EXPECT_EQ(sha1('B', c.dst), sha1('A', c.dst));
    if (c.item) {
      EXPECT_TRUE(test_util::wait_for(
          [&] {
            return debug_log_count('B', taken) > taken_before &&
                   debug_log_count('B', c.item) > item_before;
          },
          30s));
    } else {
      sync_ok('A');  // an exchange later, the peer has long been done
      EXPECT_EQ(debug_log_count('B', taken), taken_before);
    }
  }
}

TEST_F(UpdateService, ClientLibraryExampleReplacesAFile) {
  std::string dst = std::string(kArea1) + "client/example.json";
  ASSERT_EQ(exec_on('A', std::string("mkdir -p ") + kArea1 + "client"), 0);
  std::string out;
  EXPECT_EQ(exec_on('A',
                    "echo '{\"a\":1}' | " + EmPair::program("tools/pm-replace/pm-replace") +
                        " --private '" + dst + "'",
                    &out),
            0)
      << out;
  EXPECT_EQ(sha1('B', std::string(kArea2) + "client/example.json"), sha1('A', dst));
  EXPECT_EQ(mode('B', std::string(kArea2) + "client/example.json"), "600");
  exec_on('A', std::string("ls -a ") + kArea1 + "client", &out);
  EXPECT_EQ(out.find("TempUpdate_"), std::string::npos) << out;
}

TEST_F(UpdateService, DeleteAndItsErrors) {
  std::string f = std::string(kArea0) + "gone.txt";
  make_file('A', f, 10);
  sync_ok('A');
  ASSERT_TRUE(exists('B', f));
  std::string out;
  EXPECT_EQ(ctl('A', "delete '" + f + "'", &out), 0) << out;
  EXPECT_FALSE(exists('A', f));
  EXPECT_FALSE(exists('B', f));

  struct Case {
    const char *name;
    std::string path;
    const char *expected;  // "yes" for an expected refusal (0x2A), "no" for 0x22
  } cases[] = {
      {"missing file", std::string(kArea0) + "never-was", "yes"},
      {"a directory", std::string(kArea0) + "adir", "no"},
  };
  ASSERT_EQ(exec_on('A', std::string("mkdir -p '") + kArea0 + "adir'"), 0);
  for (const Case &c : cases) {
    EXPECT_EQ(ctl('A', "delete '" + c.path + "'", &out), 1) << c.name;
    EXPECT_TRUE(has(out, "Could not delete file (")) << out;
    EXPECT_TRUE(has(out, std::string("expected:     ") + c.expected)) << out;
    EXPECT_TRUE(has(out, "local_ok:     no")) << out;
  }
}

TEST_F(UpdateService, StandbyRefusesSharedAreasAndServesItsOwn) {
  std::string out;
  make_file('B', std::string(kArea0) + "TempUpdate_x", 10);
  EXPECT_EQ(update('B', std::string(kArea0) + "TempUpdate_x", std::string(kArea0) + "x", &out), 1);
  EXPECT_TRUE(has(out, "Attempt to update shared replicated area while not active '" +
                           std::string(kArea0) + "x'"))
      << out;
  EXPECT_EQ(ctl('B', std::string("delete '") + kArea3 + "y'", &out), 1);
  EXPECT_TRUE(has(out, "Attempt to update shared replicated area while not active")) << out;

  make_file('B', std::string(kArea1) + "TempUpdate_own", 2000);
  EXPECT_EQ(update('B', std::string(kArea1) + "TempUpdate_own", std::string(kArea1) + "own", &out),
            0)
      << out;
  EXPECT_EQ(sha1('A', std::string(kArea2) + "own"), sha1('B', std::string(kArea1) + "own"));

  make_file('A', std::string(kArea0) + "TempUpdate_d", 10);
  EXPECT_EQ(update('A', std::string(kArea0) + "TempUpdate_d",
                   std::string(kArea0) + "sub/.$SyncDigest$victim", &out),
            1);
  EXPECT_TRUE(has(out, "Paths cannot contain")) << out;  // the reason is cut at 115
  EXPECT_TRUE(has(out, "expected:     yes")) << out;
}

TEST_F(UpdateService, PeerAbsentThenResyncBringsItIntoLine) {
  ASSERT_EQ(ctl('B', "diag exit"), 0);
  ASSERT_TRUE(test_util::wait_for(
      [&] { return exec_on('B', "test -S /run/em-platform/cmd-2006.sock") != 0; }, 10s));
  std::string dst = std::string(kArea0) + "while-away";
  make_file('A', std::string(kArea0) + "TempUpdate_w", 5000);
  std::string out;
  EXPECT_EQ(update('A', std::string(kArea0) + "TempUpdate_w", dst, &out), 0) << out;
  EXPECT_TRUE(has(out, "peer_present: N")) << out;

  std::string start;
  ASSERT_EQ(exec_on('B', EmPair::program("redundancy_health/pairmirror/pairmirror"), &start), 0)
      << start;
  EXPECT_TRUE(test_util::wait_for([&] { return sha1('B', dst) == sha1('A', dst); }, 60s));
}

TEST_F(UpdateService, RequestsWaitForTheExchangeInProgress) {
  // The daemon's own exchange: B comes back and the active A starts its
  // sync of a large file by itself; a request posted meanwhile waits.
  ASSERT_EQ(ctl('B', "diag exit"), 0);
  ASSERT_TRUE(test_util::wait_for(
      [&] { return exec_on('B', "test -S /run/em-platform/cmd-2006.sock") != 0; }, 10s));
  make_file('A', std::string(kArea0) + "large.bin", 60L * 1024 * 1024);
  // Prepared before the transfer starts, so that only the request itself
  // has to come in while the transfer runs (a loaded machine is slow).
  make_file('A', std::string(kArea0) + "TempUpdate_during", 10);
  size_t mark = debug_log_count('A', "") + 1;
  auto during =
      update_once_logged('A', "SYNC Update chunk", mark, std::string(kArea0) + "TempUpdate_during",
                         std::string(kArea0) + "during");
  std::string out;
  ASSERT_EQ(exec_on('B', EmPair::program("redundancy_health/pairmirror/pairmirror"), &out), 0);
  auto [during_rc, during_out] = during.get();
  ASSERT_EQ(during_rc, 0) << during_out;
  size_t transfer = log_line('A', "SYNC Update chunk", mark);
  ASSERT_NE(transfer, 0u);
  size_t own_end = log_line('A', "Send CPG msg: MSG_LOCK_REL", transfer);
  // The own release coming back unlocks the pair; a request that came in
  // meanwhile runs right then (before this event's exit line).
  size_t unlocked = log_line('A', "Enter state change: ST_DONE      self:MSG_LOCK_REL", transfer);
  size_t posted = log_line('A', "RPC update <requesting>", mark);
  size_t entered = log_line('A', "RPC update <enter>", mark);
  size_t renamed = log_line('A', "SYNC RPC rename", mark);
  ASSERT_GT(own_end, 0u);
  EXPECT_LT(entered, own_end) << "the request came in while the own exchange ran";
  EXPECT_GT(posted, own_end) << "the request was posted only after it ended";
  EXPECT_GT(renamed, unlocked) << "and ran once the pair was unlocked";
  EXPECT_EQ(sha1('B', std::string(kArea0) + "large.bin"),
            sha1('A', std::string(kArea0) + "large.bin"));

  // The peer's exchange: B syncs a large file of its own into A's area 2; a
  // request on A during it runs after it (its rename after B's release).
  make_file('B', std::string(kArea1) + "b-large.bin", 60L * 1024 * 1024);
  make_file('A', std::string(kArea1) + "TempUpdate_mine", 10);
  mark = debug_log_count('A', "") + 1;
  auto mine =
      update_once_logged('A', "SYNC updating chunk", mark, std::string(kArea1) + "TempUpdate_mine",
                         std::string(kArea1) + "mine");
  auto b_sync = std::async(std::launch::async, [&] { return ctl('B', "sync"); });
  auto [mine_rc, mine_out] = mine.get();
  ASSERT_EQ(mine_rc, 0) << mine_out;
  EXPECT_EQ(b_sync.get(), 0);
  ASSERT_NE(log_line('A', "SYNC updating chunk", mark), 0u);
  size_t peer_end = log_line('A', "Enter state change: ST_PEERLOCK  peer:MSG_LOCK_REL", mark);
  renamed = log_line('A', "SYNC RPC rename", mark);
  ASSERT_GT(peer_end, 0u);
  EXPECT_GT(renamed, peer_end);
  EXPECT_EQ(sha1('B', std::string(kArea2) + "mine"), sha1('A', std::string(kArea1) + "mine"));
}

TEST_F(UpdateService, BacklogOf101IsServedAndThe102ndRefused) {
  // Freeze B so that A's first exchange hangs until its time-out; the
  // other requests queue up behind it meanwhile.
  ASSERT_EQ(ctl('B', "diag statemachine-stuck"), 0);
  size_t enters = debug_log_count('A', "RPC update <enter>");
  auto first = std::async(std::launch::async, [this] {
    std::string out;
    int rc = ctl('A', "sync", &out);
    return std::make_pair(rc, out);
  });
  ASSERT_TRUE(test_util::wait_for(
      [&] { return debug_log_count('A', "RPC update <requesting>") > 0; }, 60s));
  // The other 100 start together inside A, so that all of them are waiting
  // well within the first exchange's time-out; each leaves its output and
  // exit status in a file of its own.
  auto rest = std::async(std::launch::async, [this] {
    return exec_on('A', "for i in $(seq 100); do ( " +
                            EmPair::program("tools/pairmirrorctl/pairmirrorctl") +
                            " sync >/tmp/backlog.$i 2>&1; echo \"rc=$?\" >>/tmp/backlog.$i ) & "
                            "done; wait");
  });
  ASSERT_TRUE(test_util::wait_for(
      [&] { return debug_log_count('A', "RPC update <enter>") >= enters + 101; }, 120s));
  std::string out;
  EXPECT_EQ(ctl('A', "sync", &out), 1);
  EXPECT_TRUE(has(out, "Too many RPC calls are already waiting")) << out;

  long long syncs_before = stat_counter('A', "Syncs from self");
  ASSERT_EQ(ctl('B', "diag statemachine-notstuck"), 0);
  ASSERT_EQ(first.wait_for(120s), std::future_status::ready);
  auto [first_rc, first_out] = first.get();
  ASSERT_EQ(rest.wait_for(600s), std::future_status::ready);
  EXPECT_EQ(rest.get(), 0);
  auto files_with = [&](const std::string &grep_args) {
    std::string n;
    exec_on('A', "grep -l " + grep_args + " /tmp/backlog.* | wc -l", &n);
    return std::stoi(n.empty() ? "0" : n);
  };
  int ok = files_with("-x 'rc=0'") + (first_rc == 0 ? 1 : 0);
  int timed_out =
      files_with("-F 'Operation timed out'") + (has(first_out, "Operation timed out") ? 1 : 0);
  EXPECT_EQ(timed_out, 1);  // the one that met the frozen peer
  EXPECT_EQ(ok, 100);
  // One exchange per request that was still waiting (a resync armed by the
  // time-out may add one more).
  long long syncs = stat_counter('A', "Syncs from self") - syncs_before;
  EXPECT_GE(syncs, 100);
  EXPECT_LE(syncs, 101);
}

TEST_F(UpdateService, ExitWhileRequestsWaitAnswersEveryone) {
  ASSERT_EQ(ctl('B', "diag statemachine-stuck"), 0);
  std::vector<std::future<std::pair<int, std::string>>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::async(std::launch::async, [this] {
      std::string out;
      int rc = ctl('A', "sync", &out);
      return std::make_pair(rc, out);
    }));
  }
  ASSERT_TRUE(
      test_util::wait_for([&] { return debug_log_count('A', "RPC update <enter>") >= 6; }, 30s));
  std::string pid;
  exec_on('A', "cat /run/em-platform/PAIR_MIRR.pid", &pid);
  ASSERT_EQ(ctl('A', "diag exit"), 0);
  for (auto &c : clients) {
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready) << "a client was left waiting";
    auto [rc, text] = c.get();
    EXPECT_EQ(rc, 1) << text;
  }
  EXPECT_TRUE(test_util::wait_for([&] { return exec_on('A', "kill -0 " + pid) != 0; }, 15s))
      << "the daemon did not end";
  std::string log;
  exec_on('A', "grep -c 'Exiting pairmirror' /var/log/em-platform/debug.log", &log);
  EXPECT_EQ(log, "1\n");
}

}  // namespace
}  // namespace pair_test
