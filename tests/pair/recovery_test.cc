// The pair survives a lost peer, a frozen responder and a lock race, and
// reports its replication status on the EM's event bus.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "testing/test_util.h"
#include "tests/pair/testing/pair_fixture.h"

namespace pair_test {
namespace {

using namespace std::chrono_literals;

class Recovery : public PairTest {
 protected:
  std::string em_event() { return EmPair::program("tools/em-event/em-event"); }
  int kill_pairmirror(char em) {
    return exec_on(em, "kill -9 \"$(cat /run/em-platform/PAIR_MIRR.pid)\"");
  }
  bool pairmirror_alive(char em) {
    return exec_on(em, "kill -0 \"$(cat /run/em-platform/PAIR_MIRR.pid)\"") == 0;
  }
};

TEST_F(Recovery, PeerLostInTheMiddleOfATransferThenResync) {
  std::string big = std::string(kArea0) + "big.bin";
  make_file('A', big, 120L * 1024 * 1024);
  for (int i = 0; i < 20; ++i)
    make_file('A', std::string(kArea0) + "small/f" + std::to_string(i), 3000 + i);

  auto sync = std::async(std::launch::async, [&] {
    std::string out;
    int rc = ctl('A', "sync", &out);
    return std::make_pair(rc, out);
  });
  // Let the transfer get going (B fills its private copy of big.bin),
  // then take B's daemon away.
  ASSERT_TRUE(test_util::wait_for(
      [&] {
        return exec_on('B', std::string("ls ") + kArea0 + " | grep -q '^TempUpdate_big.bin'") == 0;
      },
      30s));
  ASSERT_EQ(kill_pairmirror('B'), 0);
  ASSERT_EQ(sync.wait_for(60s), std::future_status::ready) << "the exchange did not end";
  auto [rc, out] = sync.get();
  EXPECT_NE(out.find("peer_present: N"), std::string::npos) << out;
  EXPECT_TRUE(pairmirror_alive('A'));

  // Files are whole or absent: never a partial file.
  EXPECT_EQ(sha1('B', big), "missing");
  for (int i = 0; i < 20; ++i) {
    std::string f = std::string(kArea0) + "small/f" + std::to_string(i);
    std::string b = sha1('B', f);
    if (b != "missing") {
      EXPECT_EQ(b, sha1('A', f)) << f;
    }
  }

  // B comes back: its join makes the active A start a sync by itself.
  std::string start;
  ASSERT_EQ(exec_on('B', EmPair::program("redundancy_health/pairmirror/pairmirror"), &start), 0)
      << start;
  EXPECT_TRUE(test_util::wait_for([&] { return sha1('B', big) == sha1('A', big); }, 90s));
  for (int i = 0; i < 20; ++i) {
    std::string f = std::string(kArea0) + "small/f" + std::to_string(i);
    EXPECT_EQ(sha1('B', f), sha1('A', f)) << f;
  }
}

TEST_F(Recovery, FrozenResponderTimesOutAndThePairRecovers) {
  // Fault events of A: status 1 (first failure), 4 (second in a row), 1.
  std::string started;
  ASSERT_EQ(exec_on('A',
                    em_event() + " listen --mask 0x80000000 --count 3 --timeout 120"
                                 " > /tmp/fault-events.txt 2>&1 &",
                    &started),
            0);
  ASSERT_TRUE(test_util::wait_for(
      [&] { return exec_on('A', "grep -q listening /tmp/fault-events.txt") == 0; }));
  make_file('A', std::string(kArea0) + "after-recovery", 1000);

  ASSERT_EQ(ctl('B', "diag statemachine-stuck"), 0);
  std::string out;
  EXPECT_EQ(ctl('A', "sync", &out), 1) << out;
  EXPECT_NE(out.find("Operation timed out"), std::string::npos) << out;

  // The automatic resync fails the same way; that is the second failure.
  EXPECT_TRUE(test_util::wait_for(
      [&] {
        return exec_on('A', "grep -c replication_fault /tmp/fault-events.txt | grep -qx 2") == 0;
      },
      60s));
  ASSERT_EQ(ctl('B', "diag statemachine-notstuck"), 0);
  sync_ok('A');
  EXPECT_EQ(sha1('B', std::string(kArea0) + "after-recovery"),
            sha1('A', std::string(kArea0) + "after-recovery"));

  EXPECT_TRUE(test_util::wait_for(
      [&] {
        return exec_on('A', "grep -c replication_fault /tmp/fault-events.txt | grep -qx 3") == 0;
      },
      20s));
  exec_on('A', "grep -o 'status=[0-9]' /tmp/fault-events.txt | tr '\\n' ' '", &out);
  EXPECT_EQ(out, "status=1 status=4 status=1 ");
}

}  // namespace
}  // namespace pair_test
