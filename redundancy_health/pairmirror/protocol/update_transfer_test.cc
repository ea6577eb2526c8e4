// The initiator's side of the update transfer without corosync: a fake
// multicast records every request as it goes out. The next request's chunk
// is read while the current one is in flight; what goes out must still be
// the chunk of the entry sent, read in this exchange, with a failed read
// reported when its request is sent.
#include "redundancy_health/pairmirror/protocol/update_transfer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/protocol/cpg_send.h"
#include "redundancy_health/pairmirror/protocol/testing/group_stand_in.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"
#include "testing/test_util.h"

namespace {

// One request as it went out.
struct sent_request {
  std::string path;
  uint8_t data_valid;
  uint32_t begin;
  std::string data;
  bool result_failed;
};
std::vector<sent_request> g_sent;

int fake_mcast(uint64_t, const struct iovec *iov, unsigned int iov_len) {
  cpg_header h = cpg_wire::decode(static_cast<const uint8_t *>(iov[0].iov_base));
  if (h.command != MSG_UPDATE_REQ) return CS_OK;  // the end of the exchange
  std::string payload;
  for (unsigned int i = 1; i < iov_len; ++i)
    payload.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
  update_wire::parsed m;
  EXPECT_EQ(
      update_wire::parse(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), &m),
      update_wire::parse_error::none);
  g_sent.push_back({m.relative_path, m.f.data_valid, m.f.begin_offs,
                    std::string(reinterpret_cast<const char *>(m.data), m.data_size),
                    h.result.failed != 0});
  return CS_OK;
}

class UpdateTransfer : public testing::Test {
 protected:
  void SetUp() override {
    reset_context_without_group(ST_UPDATE, fake_mcast);
    g_context.cur_exchange_em_is_active = true;
    g_sent.clear();
  }
  void TearDown() override {
    drop_pending_updates(&g_context);
    for (const std::string &f : files_) unlink(f.c_str());
  }

  // A file of area 1 (this EM's own) with `content`.
  std::string own_file(const std::string &name, const std::string &content) {
    std::string path = std::string(kAreaRoots[1]) + name;
    test_util::write_file(path, content);
    files_.push_back(path);
    return path;
  }

  // Appends a push of [begin, end) of `name` (a file of `size` bytes).
  static void push(const std::string &name, uint32_t size, uint32_t begin, uint32_t end) {
    file_entry *e = new_file_entry(1, kAreaRoots[1], name.c_str());
    e->update_type = PUSH_REQ;
    e->file_size = size;
    e->begin_offs = begin;
    e->end_offs = end;
    file_entry **tail = &g_context.pending_updates;
    while (*tail) tail = &(*tail)->next;
    *tail = e;
  }

  // Sends the first request, then the next one after each "reply", until
  // the list is empty (the exchange then ends).
  static void run_exchange() {
    update_next_chunk(&g_context);
    while (g_context.awaited_update && !g_context.cpg_result.failed) update_next_chunk(&g_context);
  }

  std::vector<std::string> files_;
};

// Every request carries the bytes of its own range, whether its chunk was
// read ahead (the second chunk of a file, the next file) or not (the first).
TEST_F(UpdateTransfer, EachRequestCarriesTheChunkOfItsOwnEntry) {
  std::string big(65536 + 1000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  own_file("big.bin", big);
  own_file("small.txt", "small content");
  push("big.bin", uint32_t(big.size()), 0, 65536);
  push("big.bin", uint32_t(big.size()), 65536, uint32_t(big.size()));
  push("small.txt", 13, 0, 13);

  run_exchange();

  ASSERT_EQ(g_sent.size(), 3u);
  const struct {
    const char *path;
    uint32_t begin;
    std::string data;
  } kWant[] = {{"big.bin", 0, big.substr(0, 65536)},
               {"big.bin", 65536, big.substr(65536)},
               {"small.txt", 0, "small content"}};
  for (size_t i = 0; i < g_sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_sent[i].path, kWant[i].path);
    EXPECT_EQ(g_sent[i].begin, kWant[i].begin);
    EXPECT_EQ(g_sent[i].data_valid, 1);
    EXPECT_TRUE(g_sent[i].data == kWant[i].data);
  }
  EXPECT_FALSE(g_context.cpg_result.failed);
}

// An exchange cut after its first request leaves a chunk read ahead; the
// next exchange sends what the file holds then, also for an entry at the
// address of the one read ahead (here: the very same entry, kept alive).
TEST_F(UpdateTransfer, ChunkReadAheadNeverOutlivesItsExchange) {
  own_file("first.txt", "first");
  own_file("second.txt", "old content");
  push("first.txt", 5, 0, 5);
  push("second.txt", 11, 0, 11);
  update_next_chunk(&g_context);
  ASSERT_EQ(g_sent.size(), 1u);
  file_entry *second = g_context.pending_updates;
  g_context.pending_updates = nullptr;
  drop_pending_updates(&g_context);  // the exchange is cut

  own_file("second.txt", "new content");
  g_sent.clear();
  g_context.pending_updates = second;
  run_exchange();
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].path, "second.txt");
  EXPECT_EQ(g_sent[0].data, "new content");
}

// A chunk that cannot be read goes out with data_valid 0 and the error,
// which becomes this side's error when that request is sent, not earlier
// when its chunk was read ahead.
TEST_F(UpdateTransfer, FailedReadAheadIsReportedWithItsOwnRequest) {
  own_file("here.txt", "here");
  push("here.txt", 4, 0, 4);
  push("missing.txt", 7, 0, 7);

  update_next_chunk(&g_context);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].data_valid, 1);
  EXPECT_FALSE(g_context.cpg_result.failed);

  update_next_chunk(&g_context);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[1].path, "missing.txt");
  EXPECT_EQ(g_sent[1].data_valid, 0);
  EXPECT_TRUE(g_sent[1].result_failed);
  EXPECT_EQ(g_sent[1].data, std::string(7, '\0'));
  ASSERT_TRUE(g_context.cpg_result.failed);
  EXPECT_NE(std::string(g_context.cpg_result.reason).find("Could not read file"), std::string::npos)
      << g_context.cpg_result.reason;
}

}  // namespace
