// The exchange state machine cell by cell, without corosync: every wire
// command from self and from the peer in every state, and the local events
// in every state. A fake multicast call records what the daemon sends; each
// cell checks the next state, the messages sent (with their ids), and the
// recorded error with its "Sync Error: ..." log line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/dbg.h"
#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/frame/diag_params.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "redundancy_health/pairmirror/frame/testing/debug_log_tail.h"
#include "redundancy_health/pairmirror/protocol/cpg_send.h"
#include "redundancy_health/pairmirror/protocol/exchange.h"
#include "redundancy_health/pairmirror/protocol/listing_exchange.h"
#include "redundancy_health/pairmirror/protocol/membership.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"
#include "redundancy_health/pairmirror/protocol/update_transfer.h"
#include "testing/test_util.h"

namespace {

constexpr uint32_t kSelf = 1;
constexpr uint32_t kPeer = 2;
// Ids of the context before each event: our exchange 5 with its first
// update outstanding, the peer's exchange 8 being served; a new exchange of
// the peer announces itself as 12.
constexpr uint32_t kOwnExchange = 5;
constexpr uint32_t kOwnSequence = 1;
constexpr uint32_t kPeerExchange = 8;
constexpr uint32_t kPeerSequence = 3;
constexpr uint32_t kNewPeerExchange = 12;
constexpr uint32_t kBothPresent = MEMBER_SELF | MEMBER_PEER;

// Every message the daemon multicasts, as "COMMAND(exchange.sequence)",
// and as it went out (header and payload), for the group to deliver back.
std::vector<std::string> g_sent;
struct wire_message {
  cpg_header header;
  std::string payload;
};
std::vector<wire_message> g_wire;

int fake_mcast(uint64_t, const struct iovec *iov, unsigned int iov_len) {
  cpg_header h = cpg_wire::decode(static_cast<const uint8_t *>(iov[0].iov_base));
  std::string name = sync_command_name(h.command);
  g_sent.push_back(name.substr(4) + "(" + std::to_string(h.exchange_id) + "." +
                   std::to_string(h.sequence_id) + ")");
  std::string payload;
  for (unsigned int i = 1; i < iov_len; ++i)
    payload.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
  g_wire.push_back({h, payload});
  return CS_OK;
}

const char *const kStates[] = {"UNLOCKED", "LOCKREQ", "PEERLOCK", "LISTREQ", "UPDATE", "DONE"};

// The protocol-error text of a wire command that the state does not allow.
std::string error_text(uint32_t command, uint32_t state, bool self) {
  std::string st = sync_state_name(state);
  switch (command) {
    case MSG_LOCK_REQ:
      if (state == ST_UNLOCKED && self)
        return "Unexpected LOCK_REQ message from self in UNLOCKED state";
      return std::string("Unexpected LOCK_REQ message from ") + (self ? "self" : "peer") +
             " in state " + st;
    case MSG_LOCK_REL:
      return "Received early LOCK_REL message in state " + st;
    case MSG_LISTING_REQ:
      return "Received unexpected LISTING_REQ message in state " + st;
    case MSG_LISTING_ACK:
      return "Received unexpected LISTING_ACK message in state " + st;
    case MSG_UPDATE_REQ:
      return "Received unexpected UPDATE_REQ message in state " + st;
    default:
      return "Received unexpected MSG_UPDATE_ACK message in state " + st;
  }
}

// What one event did.
struct effect {
  uint32_t state;
  std::vector<std::string> sent;
  std::string error;  // "" when cpg_result holds no error
  uint32_t peer_exchange_id;
};

std::string describe(const effect &e) {
  std::string s = std::string(sync_state_name(e.state)) + " sent [";
  for (const std::string &m : e.sent) s += m + " ";
  return s + "] peer exchange " + std::to_string(e.peer_exchange_id) + " error '" + e.error + "'";
}

class ExchangeTable : public testing::Test {
 protected:
  void SetUp() override {
    mkdir("/var/lib/em-platform", 0755);
    test_util::write_file("/var/lib/em-platform/em.conf", "role=active\nbay=1\nmate=2\n");
    for (const char *root : kAreaRoots) mkdir(root, 0755);
    // One local file for the comparison to push.
    test_util::write_file(std::string(kAreaRoots[1]) + "local.txt", "local");
  }
  void TearDown() override {
    drop_pending_updates(&g_context);
    discard_scan_ahead();
  }

  // A context in `state`: both members present, nothing requested, one
  // update (a delete of previous.txt) awaiting its reply and one still to
  // send.
  static void reset(uint32_t state, uint32_t membership = kBothPresent) {
    drop_pending_updates(&g_context);
    init_context(&g_context);
    g_context.multicast = fake_mcast;
    g_context.local_nodeid = kSelf;
    g_context.cpg_membership_flags = membership;
    g_context.cur_state = static_cast<sync_state_t>(state);
    g_context.cur_exchange_id = kOwnExchange;
    g_context.cur_sequence_id = kOwnSequence;
    g_context.peer_exchange_id = kPeerExchange;
    g_context.peer_sequence_id = kPeerSequence;
    g_context.cur_exchange_em_is_active = true;
    file_entry *next = new_file_entry(1, kAreaRoots[1], "pending.txt");
    next->update_type = PUSH_DEL_REQ;
    push_file_entry(&g_context.pending_updates, next);
    file_entry *sent = new_file_entry(1, kAreaRoots[1], "previous.txt");
    sent->update_type = PUSH_DEL_REQ;
    g_context.awaited_update = sent;
    g_sent.clear();
    g_wire.clear();
  }

  // Feeds one event and returns what it did; checks that an error it
  // recorded was logged as "Sync Error: ...".
  effect feed(uint32_t command, uint32_t sender, const cpg_header *hdr,
              const std::string &payload = "") {
    DebugLogTail log;
    const std::string before = g_context.cpg_result.failed ? g_context.cpg_result.reason : "";
    on_sync_state_change(&g_context, command, sender, hdr,
                         reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
    effect e{g_context.cur_state, g_sent,
             g_context.cpg_result.failed ? g_context.cpg_result.reason : "",
             g_context.peer_exchange_id};
    if (!e.error.empty() && e.error != before) {
      bool logged = false;
      for (const std::string &line : log.lines()) logged |= line == "<3> Sync Error: " + e.error;
      EXPECT_TRUE(logged) << "no log line for " << e.error;
    }
    return e;
  }

  // The message as each side really sends it: requests carry the sender's
  // own ids, replies the ids of the request they answer.
  static cpg_header header(uint32_t command, bool self) {
    cpg_header h{};
    h.magic = CPG_MSG_MAGIC;
    h.command = command;
    bool reply = command == MSG_LISTING_ACK || command == MSG_UPDATE_ACK;
    bool own_ids = self != reply;
    h.exchange_id = own_ids ? kOwnExchange : kPeerExchange;
    h.sequence_id = own_ids ? kOwnSequence : kPeerSequence;
    if (command == MSG_LOCK_REQ) {
      h.exchange_id = self ? kOwnExchange : kNewPeerExchange;
      h.sequence_id = 0;
    }
    if (reply) h.flags = SEND_PEER_IDS;
    storage_cfg_set_result(&h.result, 0, nullptr);
    return h;
  }

  static std::string update_message(uint32_t type, uint32_t area, const char *path) {
    update_wire::fields f{};
    f.update_type = type;
    f.data_valid = 1;
    f.area = area;
    std::string msg(update_wire::kFixedSize, '\0');
    update_wire::encode_fixed(f, reinterpret_cast<uint8_t *>(msg.data()));
    return msg + path + '\0';
  }

  static std::string payload(uint32_t command) {
    switch (command) {
      case MSG_LISTING_REQ:
        return std::string("\0\0", 2);  // an explicit sync
      case MSG_UPDATE_REQ:
        return update_message(PUSH_DEL_REQ, 0, "gone.txt");
      case MSG_UPDATE_ACK:
        return update_message(PUSH_DEL_ACK, 1, "previous.txt");
      default:
        return "";  // LOCK_REQ, LOCK_REL; an empty peer listing
    }
  }
};

std::string ids(const char *command, uint32_t exchange, uint32_t sequence) {
  return std::string(command) + "(" + std::to_string(exchange) + "." + std::to_string(sequence) +
         ")";
}

// Exchanges as the group delivers them: every message reaches both EMs in
// one total order, the sender included. Each scenario starts in a state,
// feeds the peer's messages and the group's copies of this EM's own ones,
// and checks the state and what was sent after each. Together they take
// every message that an exchange, a lock race, or an exchange cut short can
// deliver in each state; any other message in any state is a protocol
// error (checked below).
enum class from { self, peer };

struct step {
  from sender;
  uint32_t command;
  uint32_t exchange, sequence;  // of a peer message; own ones come back as sent
  std::string payload;          // of a peer message
  uint32_t state_after;
  std::vector<std::string> sent;
  std::string error = "";  // a step that cuts the exchange short
};

struct scenario {
  const char *name;
  uint32_t start;
  std::vector<step> steps;
};

std::string upd(uint32_t type, uint32_t area, const char *path) {
  update_wire::fields f{};
  f.update_type = type;
  f.data_valid = 1;
  f.area = area;
  std::string msg(update_wire::kFixedSize, '\0');
  update_wire::encode_fixed(f, reinterpret_cast<uint8_t *>(msg.data()));
  return msg + path + '\0';
}

// Our exchange 5 ends or is cut (one update awaited, one pending); the peer
// runs exchange 12.
const std::vector<scenario> &scenarios() {
  const std::string del_req = upd(PUSH_DEL_REQ, 0, "gone.txt");
  const std::string del_ack = upd(PUSH_DEL_ACK, 1, "previous.txt");
  const std::string last_ack = upd(PUSH_DEL_ACK, 1, "pending.txt");
  const std::string explicit_sync("\0\0", 2);
  // Both of our outstanding deletes answered: the exchange ends.
  const std::vector<step> own_updates_answered = {
      {from::peer, MSG_UPDATE_ACK, 5, 1, del_ack, ST_UPDATE, {"UPDATE_REQ(5.2)"}},
      {from::self, MSG_UPDATE_REQ, 0, 0, "", ST_UPDATE, {}},
      {from::peer, MSG_UPDATE_ACK, 5, 2, last_ack, ST_DONE, {"LOCK_REL(5.2)"}},
  };
  auto then = [](std::vector<step> first, const std::vector<step> &more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };
  static const std::vector<scenario> all = {
      {"serving the peer's exchange",
       ST_UNLOCKED,
       {
           {from::peer, MSG_LOCK_REQ, 12, 0, "", ST_PEERLOCK, {}},
           {from::peer, MSG_LISTING_REQ, 12, 0, explicit_sync, ST_PEERLOCK, {"LISTING_ACK(12.0)"}},
           {from::self, MSG_LISTING_ACK, 0, 0, "", ST_PEERLOCK, {}},
           {from::peer, MSG_UPDATE_REQ, 12, 1, del_req, ST_PEERLOCK, {"UPDATE_ACK(12.1)"}},
           {from::self, MSG_UPDATE_ACK, 0, 0, "", ST_PEERLOCK, {}},
           // The peer starts again before releasing the first one.
           {from::peer, MSG_LOCK_REQ, 13, 0, "", ST_PEERLOCK, {}},
           {from::peer, MSG_LOCK_REL, 13, 0, "", ST_UNLOCKED, {}},
           // A release that reaches an unlocked EM changes nothing.
           {from::peer, MSG_LOCK_REL, 13, 0, "", ST_UNLOCKED, {}},
       }},
      {"our own updates answered", ST_UPDATE,
       then(own_updates_answered, {{from::self, MSG_LOCK_REL, 0, 0, "", ST_UNLOCKED, {}}})},
      {"our release comes back after the peer locked", ST_UPDATE,
       then(own_updates_answered,
            {
                // The peer ended an exchange of its own meanwhile, and starts again.
                {from::peer, MSG_LOCK_REL, 12, 0, "", ST_UNLOCKED, {}},
                {from::peer, MSG_LOCK_REQ, 13, 0, "", ST_PEERLOCK, {}},
                {from::self, MSG_LOCK_REL, 0, 0, "", ST_UNLOCKED, {}},
            })},
      {"the peer's lock request loses the race",
       ST_LOCKREQ,
       {
           {from::self, MSG_LOCK_REQ, 0, 0, "", ST_LISTREQ, {"LISTING_REQ(5.1)"}},
           {from::peer, MSG_LOCK_REQ, 12, 0, "", ST_LISTREQ, {}},
           {from::self, MSG_LISTING_REQ, 0, 0, "", ST_LISTREQ, {}},
           {from::peer, MSG_LISTING_ACK, 5, 1, "", ST_UPDATE, {"UPDATE_REQ(5.2)"}},
           {from::peer, MSG_LOCK_REQ, 12, 0, "", ST_UPDATE, {}},
       }},
      {"our lock request loses the race",
       ST_LOCKREQ,
       {
           {from::peer, MSG_LOCK_REQ, 12, 0, "", ST_PEERLOCK, {}},
           {from::self, MSG_LOCK_REQ, 0, 0, "", ST_PEERLOCK, {}},
           {from::peer, MSG_LOCK_REL, 12, 0, "", ST_UNLOCKED, {}},
       }},
      {"messages of an exchange cut short come back after its end",
       ST_LOCKREQ,
       {
           {from::self, MSG_LOCK_REQ, 0, 0, "", ST_LISTREQ, {"LISTING_REQ(5.1)"}},
           {from::peer, MSG_LISTING_ACK, 5, 1, "", ST_UPDATE, {"UPDATE_REQ(5.2)"}},
           {from::peer,
            MSG_LISTING_ACK,
            5,
            1,
            "",
            ST_DONE,
            {"LOCK_REL(5.2)"},
            "Received unexpected LISTING_ACK message in state ST_UPDATE"},
           {from::self, MSG_LOCK_REQ, 0, 0, "", ST_DONE, {}},
           {from::self, MSG_LISTING_REQ, 0, 0, "", ST_DONE, {}},
           {from::self, MSG_UPDATE_REQ, 0, 0, "", ST_DONE, {}},
           {from::peer, MSG_LOCK_REL, 12, 0, "", ST_UNLOCKED, {}},
           {from::self, MSG_LOCK_REL, 0, 0, "", ST_UNLOCKED, {}},
       }},
  };
  return all;
}

// A (state, command, sender) that a scenario delivers.
using delivery = std::tuple<uint32_t, uint32_t, bool>;

TEST_F(ExchangeTable, ExchangesAsTheGroupDeliversThem) {
  for (const scenario &sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    reset(sc.start);
    std::vector<bool> echoed;
    for (size_t n = 0; n < sc.steps.size(); ++n) {
      const step &st = sc.steps[n];
      SCOPED_TRACE("step " + std::to_string(n + 1) + ": " + sync_command_name(st.command));
      cpg_header h = header(st.command, st.sender == from::self);
      std::string body = st.payload;
      if (st.sender == from::self) {
        // The group's copy of the oldest own message of this command not yet
        // delivered back (a lock request is the context's own).
        echoed.resize(g_wire.size());
        bool found = false;
        for (size_t k = 0; k < g_wire.size() && !found; ++k) {
          if (echoed[k] || g_wire[k].header.command != st.command) continue;
          h = g_wire[k].header;
          body = g_wire[k].payload;
          echoed[k] = found = true;
        }
        if (!found) {
          ASSERT_EQ(st.command, uint32_t(MSG_LOCK_REQ)) << "no such own message";
        }
      } else {
        h.exchange_id = st.exchange;
        h.sequence_id = st.sequence;
      }
      size_t before = g_sent.size();
      const std::string error_before =
          g_context.cpg_result.failed ? g_context.cpg_result.reason : "";
      effect got = feed(st.command, st.sender == from::self ? kSelf : kPeer, &h, body);
      // The error of an exchange cut short stays recorded until unlocked.
      EXPECT_EQ(got.error, st.error.empty() && got.state != ST_UNLOCKED ? error_before : st.error);
      EXPECT_STREQ(sync_state_name(got.state), sync_state_name(st.state_after));
      EXPECT_EQ(std::vector<std::string>(got.sent.begin() + long(before), got.sent.end()), st.sent);
    }
  }
}

// Every message no scenario delivers in a state ends the exchange there,
// with its protocol error, and releases the lock.
TEST_F(ExchangeTable, AnyOtherMessageIsAProtocolError) {
  std::set<delivery> delivered;
  for (const scenario &sc : scenarios()) {
    reset(sc.start);
    for (const step &st : sc.steps) {
      if (st.error.empty())
        delivered.insert({g_context.cur_state, st.command, st.sender == from::self});
      g_context.cur_state = static_cast<sync_state_t>(st.state_after);
    }
  }
  for (uint32_t command = MSG_LOCK_REQ; command <= kLastWireCommand; ++command) {
    for (bool self : {true, false}) {
      for (uint32_t state = ST_UNLOCKED; state <= ST_DONE; ++state) {
        if (delivered.count({state, command, self})) continue;
        SCOPED_TRACE(std::string(sync_command_name(command)) + (self ? " self" : " peer") + " in " +
                     kStates[state]);
        reset(state);
        cpg_header h = header(command, self);
        effect got = feed(command, self ? kSelf : kPeer, &h, payload(command));
        EXPECT_EQ(describe(got), describe({ST_DONE,
                                           {ids("LOCK_REL", kOwnExchange, kOwnSequence)},
                                           error_text(command, state, self),
                                           kPeerExchange}));
      }
    }
  }
}

TEST_F(ExchangeTable, OwnLockRequestWithThePeerAbsentEndsAtOnce) {
  reset(ST_LOCKREQ, MEMBER_SELF);
  cpg_header h = header(MSG_LOCK_REQ, true);
  effect got = feed(MSG_LOCK_REQ, kSelf, &h);
  EXPECT_EQ(describe(got),
            describe({ST_DONE, {ids("LOCK_REL", kOwnExchange, kOwnSequence)}, "", kPeerExchange}));
  EXPECT_EQ(g_context.cpg_result.peer_present, uint32_t('N'));
}

TEST_F(ExchangeTable, StaleIdsEndTheExchange) {
  struct Case {
    uint32_t state, command;
    bool self;
    uint32_t exchange, sequence;
    std::string error;
  } cases[] = {
      {ST_LOCKREQ, MSG_LOCK_REQ, true, 4, 0,
       "Mismatched exchange ID in message: expected 5, got 4"},
      {ST_PEERLOCK, MSG_LISTING_REQ, false, 7, 0,
       "Mismatched exchange ID in message: expected 8, got 7"},
      {ST_LISTREQ, MSG_LISTING_ACK, false, 6, 0,
       "Mismatched exchange ID in message: expected 5, got 6"},
      {ST_PEERLOCK, MSG_UPDATE_REQ, false, 9, 1,
       "Mismatched exchange ID in message: expected 8, got 9"},
      {ST_UPDATE, MSG_UPDATE_ACK, false, 5, 2,
       "Mismatched sequence_id ID in message: expected 1, got 2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    reset(c.state);
    cpg_header h = header(c.command, c.self);
    h.exchange_id = c.exchange;
    h.sequence_id = c.sequence;
    effect got = feed(c.command, c.self ? kSelf : kPeer, &h, payload(c.command));
    EXPECT_EQ(got.state, uint32_t(ST_DONE));
    EXPECT_EQ(got.error, c.error);
  }
}

// Local events: ON_SYNC_REQ, ON_CPG_JOINED and ON_CPG_LEFT in every state,
// with the membership and request stage that decide them.
TEST_F(ExchangeTable, LocalEventsInEveryState) {
  const std::string lock_rel = ids("LOCK_REL", kOwnExchange, kOwnSequence);
  struct Case {
    const char *name;
    uint32_t command, state, membership, stage;
    uint32_t next_state;
    std::vector<std::string> sent;
    std::string error;
    uint32_t next_stage;
  };
  // clang-format off
  std::vector<Case> cases = {
      // A start request starts an exchange only from ST_UNLOCKED; elsewhere
      // it waits in the stage.
      {"start", ON_SYNC_REQ, ST_UNLOCKED, kBothPresent, RPC_LOCAL_BUSY,
       ST_LOCKREQ, {ids("LOCK_REQ", kOwnExchange + 1, 0)}, "", RPC_LOCAL_BUSY},
      {"start for a client", ON_SYNC_REQ, ST_UNLOCKED, kBothPresent, RPC_REQUESTING,
       ST_LOCKREQ, {ids("LOCK_REQ", kOwnExchange + 1, 0)}, "", RPC_PENDING},
      {"start with nothing asked for", ON_SYNC_REQ, ST_UNLOCKED, kBothPresent, RPC_IDLE,
       ST_DONE, {lock_rel}, "Unexpected RPC monitor state 'RPC_IDLE'", RPC_IDLE},
      {"start, answered request", ON_SYNC_REQ, ST_UNLOCKED, kBothPresent, RPC_COMPLETE,
       ST_DONE, {lock_rel}, "Unexpected RPC monitor state 'RPC_COMPLETE'", RPC_COMPLETE},
      // Joins. The active EM asks for the initial sync (stage LOCAL_BUSY).
      {"both joined", ON_CPG_JOINED, ST_UNLOCKED, kBothPresent | JOINED_SELF | JOINED_PEER, RPC_IDLE,
       ST_UNLOCKED, {}, "", RPC_LOCAL_BUSY},
      {"peer joined", ON_CPG_JOINED, ST_UNLOCKED, kBothPresent | JOINED_PEER, RPC_IDLE,
       ST_DONE, {lock_rel}, "", RPC_LOCAL_BUSY},
      {"joined a present peer", ON_CPG_JOINED, ST_UNLOCKED, kBothPresent | JOINED_SELF, RPC_IDLE,
       ST_PEERLOCK, {}, "", RPC_LOCAL_BUSY},
      {"joined alone", ON_CPG_JOINED, ST_UNLOCKED, MEMBER_SELF | JOINED_SELF, RPC_IDLE,
       ST_UNLOCKED, {}, "", RPC_IDLE},
      {"peer joined", ON_CPG_JOINED, ST_LOCKREQ, kBothPresent | JOINED_PEER, RPC_IDLE,
       ST_LOCKREQ, {}, "", RPC_IDLE},
      {"peer joined", ON_CPG_JOINED, ST_DONE, kBothPresent | JOINED_PEER, RPC_IDLE,
       ST_DONE, {}, "", RPC_LOCAL_BUSY},
  };
  // clang-format on
  for (uint32_t state : {ST_PEERLOCK, ST_LISTREQ, ST_UPDATE}) {
    cases.push_back({"peer joined",
                     ON_CPG_JOINED,
                     state,
                     kBothPresent | JOINED_PEER,
                     RPC_IDLE,
                     ST_DONE,
                     {lock_rel},
                     "Unexpected CPG join notification",
                     RPC_IDLE});
  }
  for (uint32_t state = ST_LOCKREQ; state <= ST_DONE; ++state) {
    cases.push_back({"start later",
                     ON_SYNC_REQ,
                     state,
                     kBothPresent,
                     RPC_LOCAL_BUSY,
                     state,
                     {},
                     "",
                     RPC_LOCAL_BUSY});
  }
  for (uint32_t state = ST_UNLOCKED; state <= ST_DONE; ++state) {
    // A lost peer ends whatever runs, and the pair is released.
    cases.push_back({"peer left",
                     ON_CPG_LEFT,
                     state,
                     MEMBER_SELF | LEFT_PEER,
                     RPC_LOCAL_BUSY,
                     ST_DONE,
                     {lock_rel},
                     "",
                     RPC_IDLE});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + sync_command_name(c.command) + " in " +
                 kStates[c.state]);
    reset(c.state, c.membership);
    g_context.rpc_stage = static_cast<rpc_stage_t>(c.stage);
    g_context.rpc_progress = RPC_LOCAL_DONE;
    effect got = feed(c.command, kSelf, nullptr);
    EXPECT_EQ(describe(got), describe({c.next_state, c.sent, c.error, kPeerExchange}));
    EXPECT_STREQ(rpc_stage_name(g_context.rpc_stage), rpc_stage_name(c.next_stage));
    if (c.command == ON_CPG_LEFT) {
      EXPECT_EQ(g_context.cpg_result.peer_present, uint32_t('N'));
    }
  }
}

// Which end of an exchange completes the client request in flight, and the
// record it gets: a request is answered only with its own execution.
TEST_F(ExchangeTable, AnExchangeEndAnswersOnlyTheRequestItCarries) {
  struct Case {
    const char *name;
    uint32_t state;
    uint32_t command;
    bool self;
    uint32_t stage;
    rpc_progress_t progress;
    uint32_t next_stage;
    // The record, when answered.
    bool local_ok, remote_ok;
    char peer_present;
    std::string reason;
  } cases[] = {
      {"not taken up: the peer leaves while serving it", ST_PEERLOCK, ON_CPG_LEFT, true,
       RPC_REQUESTING, RPC_QUEUED, RPC_REQUESTING, false, false, 0, ""},
      {"not taken up: the peer leaves while unlocked", ST_UNLOCKED, ON_CPG_LEFT, true,
       RPC_REQUESTING, RPC_QUEUED, RPC_REQUESTING, false, false, 0, ""},
      {"not taken up: the peer's exchange fails", ST_PEERLOCK, MSG_UPDATE_REQ, true, RPC_REQUESTING,
       RPC_QUEUED, RPC_REQUESTING, false, false, 0, ""},
      {"done here, lock race lost: the peer's exchange ends", ST_PEERLOCK, ON_CPG_LEFT, true,
       RPC_PENDING, RPC_LOCAL_DONE, RPC_PENDING, false, false, 0, ""},
      {"done here, own exchange already ended", ST_DONE, ON_CPG_LEFT, true, RPC_PENDING,
       RPC_LOCAL_DONE, RPC_PENDING, false, false, 0, ""},
      {"own exchange: the peer leaves", ST_LISTREQ, ON_CPG_LEFT, true, RPC_PENDING, RPC_LOCAL_DONE,
       RPC_COMPLETE, true, true, 'N', ""},
      {"own exchange: protocol error", ST_UPDATE, MSG_LISTING_REQ, false, RPC_PENDING,
       RPC_LOCAL_DONE, RPC_COMPLETE, true, false, 'Y',
       "Received unexpected LISTING_REQ message in state ST_UPDATE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.state, c.command == ON_CPG_LEFT ? MEMBER_SELF | LEFT_PEER : kBothPresent);
    g_context.rpc_stage = static_cast<rpc_stage_t>(c.stage);
    g_context.rpc_progress = c.progress;
    cpg_header h = header(c.command, c.self);
    feed(c.command, c.self ? kSelf : kPeer, c.command <= kLastWireCommand ? &h : nullptr,
         payload(c.command));
    EXPECT_STREQ(rpc_stage_name(g_context.rpc_stage), rpc_stage_name(c.next_stage));
    if (c.next_stage != RPC_COMPLETE) continue;
    const result_record &r = g_context.rpc_result;
    EXPECT_EQ(bool(r.local_ok), c.local_ok);
    EXPECT_EQ(bool(r.remote_ok), c.remote_ok);
    EXPECT_EQ(r.peer_present, uint32_t(c.peer_present));
    EXPECT_EQ(std::string(r.reason), c.reason);
  }
}

TEST_F(ExchangeTable, APeerThatCouldNotApplyAnUpdateFailsTheExchange) {
  reset(ST_UPDATE);
  g_context.rpc_stage = RPC_PENDING;
  g_context.rpc_progress = RPC_LOCAL_DONE;
  cpg_header h = header(MSG_UPDATE_ACK, false);
  const std::string peer_reason =
      "Unable to update file (Too many levels of symbolic links): "
      "/mnt/part.persistent/replicated_by_active_em/x";
  storage_cfg_set_result(&h.result, RESULT_FILE_ERROR | RESULT_SYNC_ERROR, "%s",
                         peer_reason.c_str());
  g_context.awaited_update->update_type = PUSH_REQ;
  effect got = feed(MSG_UPDATE_ACK, kPeer, &h, update_message(PUSH_ACK, 0, "x"));
  EXPECT_EQ(describe(got), describe({ST_DONE,
                                     {ids("LOCK_REL", kOwnExchange, kOwnSequence)},
                                     kPeerFailurePrefix + peer_reason,
                                     kPeerExchange}));
  // The client learns it is done here only, in the peer's words; a resync
  // is armed as after any failed exchange.
  const result_record &r = g_context.rpc_result;
  EXPECT_STREQ(rpc_stage_name(g_context.rpc_stage), "RPC_COMPLETE");
  EXPECT_TRUE(r.local_ok);
  EXPECT_FALSE(r.remote_ok);
  EXPECT_EQ(r.peer_present, uint32_t('Y'));
  EXPECT_EQ(std::string(r.reason), kPeerFailurePrefix + peer_reason);
  EXPECT_EQ(g_context.resync_countdown, 5);
  EXPECT_EQ(g_context.consecutive_errors, 1);
}

// The data of the last update message multicast (after its path).
std::string g_last_data;

int capture_data_mcast(uint64_t handle, const struct iovec *iov, unsigned int iov_len) {
  g_last_data.clear();
  if (iov_len == 2) {
    const auto *p = static_cast<const char *>(iov[1].iov_base);
    size_t path_end = std::strlen(p + update_wire::kFixedSize) + update_wire::kFixedSize + 1;
    g_last_data.assign(p + path_end, iov[1].iov_len - path_end);
  }
  return fake_mcast(handle, iov, iov_len);
}

TEST_F(ExchangeTable, EveryExchangeReadsTheFileItsPathNamesThen) {
  // The sender keeps a file open from one chunk to the next; a file renamed
  // over it between two exchanges must be the one read by the second, on
  // the initiator and on the responder alike.
  const std::string path = std::string(kAreaRoots[1]) + "replaced.txt";
  const std::string tmp = std::string(kAreaRoots[1]) + "TempUpdate_replaced.txt";
  struct Case {
    const char *side;
    uint32_t state;
    void (*end_exchange)();
  } const cases[] = {
      {"initiator", ST_UPDATE, [] { drop_pending_updates(&g_context); }},
      {"responder", ST_PEERLOCK,
       [] {
         cpg_header h = header(MSG_LOCK_REL, false);
         on_sync_state_change(&g_context, MSG_LOCK_REL, kPeer, &h, nullptr, 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.side);
    reset(c.state);
    g_context.multicast = capture_data_mcast;
    test_util::write_file(path, "first content");
    file_entry *e = new_file_entry(1, kAreaRoots[1], "replaced.txt");
    e->update_type = PUSH_REQ;
    e->file_size = e->end_offs = 13;
    send_update_message(&g_context, e, e->path, nullptr);
    EXPECT_EQ(g_last_data, "first content");
    c.end_exchange();
    EXPECT_EQ(g_context.cur_state, c.state == ST_UPDATE ? ST_UPDATE : ST_UNLOCKED);
    test_util::write_file(tmp, "other content");
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
    send_update_message(&g_context, e, e->path, nullptr);
    EXPECT_EQ(g_last_data, "other content");
    free_file_entry(e);
    drop_pending_updates(&g_context);
  }
}

// The number of scans "for" `purpose` logged since the mark of `log`.
int scans_logged(const DebugLogTail &log, const std::string &purpose) {
  int n = 0;
  for (const std::string &line : log.lines())
    n += line.rfind("<7> Scanned all areas for " + purpose + " in ", 0) == 0;
  return n;
}

// The initiator scans its own areas as soon as it has sent its listing
// request, while the peer scans for its listing; the comparison takes that
// scan up, so an exchange scans once. A failure of the scan counts only
// when the listing arrives, as if the scan had been made then: the exchange
// goes no further and sends nothing.
TEST_F(ExchangeTable, TheInitiatorScansWhileThePeerScans) {
  const std::string local = std::string(kAreaRoots[1]) + "local.txt";
  struct Case {
    const char *fail_scan_path;
    std::vector<std::string> sent_on_listing;
    uint32_t state_after;
    std::string error;
  } const cases[] = {
      {"", {ids("UPDATE_REQ", kOwnExchange, kOwnSequence + 1)}, ST_UPDATE, ""},
      {local.c_str(),
       {},
       ST_LISTREQ,
       "could not open file (" + std::string(std::strerror(EDOM)) + "): " + local},
  };
  debug_log_set_level(7);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("fail-scan path '") + c.fail_scan_path + "'");
    reset(ST_LOCKREQ);
    std::snprintf(g_diag_params.fail_scan_path, sizeof g_diag_params.fail_scan_path, "%s",
                  c.fail_scan_path);
    DebugLogTail log;
    auto scans = [&log] { return scans_logged(log, "comparison"); };

    cpg_header own = header(MSG_LOCK_REQ, true);
    on_sync_state_change(&g_context, MSG_LOCK_REQ, kSelf, &own, nullptr, 0);
    EXPECT_EQ(g_context.cur_state, ST_LISTREQ);
    EXPECT_EQ(g_sent, std::vector<std::string>{ids("LISTING_REQ", kOwnExchange, kOwnSequence)});
    EXPECT_EQ(scans(), 1);
    EXPECT_FALSE(g_context.cpg_result.failed) << g_context.cpg_result.reason;

    g_sent.clear();
    cpg_header listing = header(MSG_LISTING_ACK, false);
    on_sync_state_change(&g_context, MSG_LISTING_ACK, kPeer, &listing, nullptr, 0);
    EXPECT_EQ(scans(), 1) << "the comparison scanned again";
    EXPECT_EQ(g_sent, c.sent_on_listing);
    EXPECT_EQ(g_context.cur_state, c.state_after);
    EXPECT_EQ(g_context.cpg_result.failed ? g_context.cpg_result.reason : "", c.error);
    g_diag_params.fail_scan_path[0] = '\0';
  }
  debug_log_set_level(-1);
}

// The responder scans when it accepts the peer's lock, before the listing
// request arrives, and answers that request from the scan. The scan taken
// ahead changes nothing in the areas: where it would write a digest file or
// delete an orphaned one it stops, and the listing request scans in full
// (and makes the change). A rename that the request repeats makes the
// responder scan again.
TEST_F(ExchangeTable, TheResponderScansWhenItAcceptsTheLock) {
  const std::string own = kAreaRoots[1];
  const std::string mirror = kAreaRoots[2];
  const std::string explicit_sync("\0\0", 2);
  const std::string rename_request = own + "old.txt" + '\0' + own + "new.txt" + '\0';
  struct Case {
    const char *name;
    std::string file;  // made before the lock
    size_t size;
    std::string request;
    int scans_at_lock, scans_at_request;
    std::string listed, unlisted;  // paths the listing holds and does not hold
    std::string after;             // made or deleted by the full scan
  } const cases[] = {
      {"nothing to change", "", 0, explicit_sync, 1, 0, "local.txt", "big.bin", ""},
      {"a digest file to write", own + "big.bin", 70000, explicit_sync, 0, 1, "big.bin", "",
       own + ".$SyncDigest$big.bin"},
      {"an orphaned digest file", own + ".$SyncDigest$gone.bin", 100, explicit_sync, 0, 1,
       "local.txt", ".$SyncDigest$gone.bin", own + ".$SyncDigest$gone.bin"},
      {"a rename repeated for the peer", mirror + "old.txt", 100, rename_request, 1, 1, "new.txt",
       "old.txt", ""},
  };
  auto names = [](const std::string &dir) {
    std::set<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
    return out;
  };
  debug_log_set_level(7);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reset(ST_UNLOCKED);
    if (!c.file.empty()) test_util::write_file(c.file, std::string(c.size, 'b'));
    const bool after_exists_before = !c.after.empty() && access(c.after.c_str(), F_OK) == 0;
    const std::set<std::string> own_before = names(own), mirror_before = names(mirror);
    DebugLogTail log;
    auto scans = [&log] { return scans_logged(log, "the peer"); };

    cpg_header lock = header(MSG_LOCK_REQ, false);
    on_sync_state_change(&g_context, MSG_LOCK_REQ, kPeer, &lock, nullptr, 0);
    EXPECT_EQ(g_context.cur_state, ST_PEERLOCK);
    EXPECT_EQ(scans(), c.scans_at_lock);
    EXPECT_EQ(names(own), own_before) << "the scan at the lock changed an area";
    EXPECT_EQ(names(mirror), mirror_before) << "the scan at the lock changed an area";

    log.mark();
    g_wire.clear();
    cpg_header request = header(MSG_LISTING_REQ, false);
    request.exchange_id = kNewPeerExchange;
    on_sync_state_change(&g_context, MSG_LISTING_REQ, kPeer, &request,
                         reinterpret_cast<const uint8_t *>(c.request.data()), c.request.size());
    EXPECT_EQ(scans(), c.scans_at_request);
    ASSERT_EQ(g_wire.size(), 1u);
    EXPECT_EQ(g_wire[0].header.command, uint32_t(MSG_LISTING_ACK));
    EXPECT_NE(g_wire[0].payload.find(" " + c.listed + '\0'), std::string::npos);
    EXPECT_EQ(g_wire[0].payload.find(" " + c.unlisted + '\0'), std::string::npos);
    if (!c.after.empty()) {
      EXPECT_NE(access(c.after.c_str(), F_OK) == 0, after_exists_before) << c.after;
    }

    for (const std::string &f : {c.file, c.after, mirror + "new.txt"}) unlink(f.c_str());
  }
  debug_log_set_level(-1);
}

}  // namespace
