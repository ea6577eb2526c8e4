// The exchange state machine cell by cell, without corosync: every wire
// command from self and from the peer in every state, and the local events
// in every state. A fake multicast call records what the daemon sends; each
// cell checks the next state, the messages sent (with their ids), and the
// recorded error with its "Sync Error: ..." log line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cstring>
#include <string>
#include <vector>

#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "redundancy_health/pairmirror/frame/test_debug_log.h"
#include "redundancy_health/pairmirror/protocol/cpg_send.h"
#include "redundancy_health/pairmirror/protocol/exchange.h"
#include "redundancy_health/pairmirror/protocol/membership.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"
#include "redundancy_health/pairmirror/protocol/update_transfer.h"
#include "tests/support/test_util.h"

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

// Every message the daemon multicasts, as "COMMAND(exchange.sequence)".
std::vector<std::string> g_sent;

int fake_mcast(uint64_t, const struct iovec *iov, unsigned int) {
  cpg_header h = cpg_wire::decode(static_cast<const uint8_t *>(iov[0].iov_base));
  std::string name = sync_command_name(h.command);
  g_sent.push_back(name.substr(4) + "(" + std::to_string(h.exchange_id) + "." +
                   std::to_string(h.sequence_id) + ")");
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
  void TearDown() override { drop_pending_updates(&g_context); }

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
  }

  // Feeds one event and returns what it did; checks that a recorded error
  // was logged as "Sync Error: ...".
  effect feed(uint32_t command, uint32_t sender, const cpg_header *hdr,
              const std::string &payload = "") {
    DebugLogTail log;
    on_sync_state_change(&g_context, command, sender, hdr,
                         reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
    effect e{g_context.cur_state, g_sent,
             g_context.cpg_result.failed ? g_context.cpg_result.reason : "",
             g_context.peer_exchange_id};
    if (!e.error.empty()) {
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

// What each wire cell does, as seen from outside.
enum class act {
  error,
  ignore,
  own_lock,
  accept_lock,
  unlock,
  serve_listing,
  compare,
  apply,
  next
};
constexpr act E = act::error;
constexpr act I = act::ignore;

struct wire_row {
  uint32_t command;
  bool self;
  act cells[6];  // UNLOCKED LOCKREQ PEERLOCK LISTREQ UPDATE DONE
};

constexpr wire_row kWireTable[] = {
    {MSG_LOCK_REQ, true, {E, act::own_lock, I, E, E, I}},
    {MSG_LOCK_REQ, false, {act::accept_lock, act::accept_lock, act::accept_lock, I, I, E}},
    {MSG_LOCK_REL, true, {act::unlock, E, act::unlock, E, E, act::unlock}},
    {MSG_LOCK_REL, false, {act::unlock, E, act::unlock, E, E, act::unlock}},
    {MSG_LISTING_REQ, true, {E, E, E, I, E, I}},
    {MSG_LISTING_REQ, false, {E, E, act::serve_listing, E, E, E}},
    {MSG_LISTING_ACK, true, {E, E, I, E, E, E}},
    {MSG_LISTING_ACK, false, {E, E, E, act::compare, E, E}},
    {MSG_UPDATE_REQ, true, {E, E, E, E, I, I}},
    {MSG_UPDATE_REQ, false, {E, E, act::apply, E, E, E}},
    {MSG_UPDATE_ACK, true, {E, E, I, E, E, E}},
    {MSG_UPDATE_ACK, false, {E, E, E, E, act::next, E}},
};

std::string ids(const char *command, uint32_t exchange, uint32_t sequence) {
  return std::string(command) + "(" + std::to_string(exchange) + "." + std::to_string(sequence) +
         ")";
}

effect expected_effect(act a, uint32_t command, uint32_t state, bool self) {
  switch (a) {
    case act::error:
      return {ST_DONE,
              {ids("LOCK_REL", kOwnExchange, kOwnSequence)},
              error_text(command, state, self),
              kPeerExchange};
    case act::ignore:
      return {state, {}, "", kPeerExchange};
    case act::own_lock:
      return {ST_LISTREQ, {ids("LISTING_REQ", kOwnExchange, kOwnSequence)}, "", kPeerExchange};
    case act::accept_lock:
      return {ST_PEERLOCK, {}, "", kNewPeerExchange};
    case act::unlock:
      return {ST_UNLOCKED, {}, "", kPeerExchange};
    case act::serve_listing:
      return {ST_PEERLOCK, {ids("LISTING_ACK", kPeerExchange, kPeerSequence)}, "", kPeerExchange};
    case act::compare:
      // The comparison pushes the one local file.
      return {ST_UPDATE, {ids("UPDATE_REQ", kOwnExchange, kOwnSequence + 1)}, "", kPeerExchange};
    case act::apply:
      return {ST_PEERLOCK, {ids("UPDATE_ACK", kPeerExchange, kPeerSequence)}, "", kPeerExchange};
    case act::next:
      return {ST_UPDATE, {ids("UPDATE_REQ", kOwnExchange, kOwnSequence + 1)}, "", kPeerExchange};
  }
  return {};
}

TEST_F(ExchangeTable, EveryWireCommandFromEitherSideInEveryState) {
  for (const wire_row &row : kWireTable) {
    for (uint32_t state = ST_UNLOCKED; state <= ST_DONE; ++state) {
      SCOPED_TRACE(std::string(sync_command_name(row.command)) + (row.self ? " self" : " peer") +
                   " in " + kStates[state]);
      reset(state);
      cpg_header h = header(row.command, row.self);
      effect got = feed(row.command, row.self ? kSelf : kPeer, &h, payload(row.command));
      effect want = expected_effect(row.cells[state], row.command, state, row.self);
      EXPECT_EQ(describe(got), describe(want));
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

}  // namespace
