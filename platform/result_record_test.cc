// How end flags fill the result record.
#include "platform/result_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ResultRecord, EveryFlagCombinationInUse) {
  struct Case {
    uint32_t flags;
    uint8_t success, local_ok, remote_ok, expected, failed;
  };
  const Case cases[] = {
      // flags success local remote expected failed
      {0x00, 1, 1, 1, 0, 0},  // done here and on the peer
      {0x02, 0, 0, 0, 0, 1},  // local operation failed
      {0x04, 0, 1, 0, 0, 1},  // done here, synchronisation failed
      {0x12, 0, 0, 0, 0, 1},  // local file operation failed
      {0x14, 0, 1, 0, 0, 1},  // done here, a file error in the synchronisation
      {0x22, 0, 0, 0, 0, 1},  // refused locally, no exchange
      {0x2A, 0, 0, 0, 1, 1},  // expected refusal, no exchange
      {0x2C, 0, 0, 0, 1, 1},  // expected refusal before anything happened
  };
  for (const Case &c : cases) {
    result_record rec;
    std::memset(&rec, 0xA5, sizeof rec);
    if (c.flags == 0) {
      storage_cfg_set_result(&rec, 0, nullptr);
    } else {
      storage_cfg_set_result(&rec, c.flags, "flags %#x at %s", c.flags, "/x");
    }
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
    EXPECT_EQ(rec.success, c.success);
    EXPECT_EQ(rec.local_ok, c.local_ok);
    EXPECT_EQ(rec.remote_ok, c.remote_ok);
    EXPECT_EQ(rec.expected, c.expected);
    EXPECT_EQ(rec.failed, c.failed);
    EXPECT_EQ(rec.spare[0] | rec.spare[1] | rec.spare[2], 0);
    EXPECT_EQ(rec.peer_present, 0u);
    if (c.flags == 0) {
      EXPECT_STREQ(rec.reason, "");
    } else {
      char want[64];
      std::snprintf(want, sizeof want, "flags %#x at /x", c.flags);
      EXPECT_STREQ(rec.reason, want);
    }
    // Bytes after the reason's NUL are zero: nothing stale goes on the wire.
    for (size_t i = std::strlen(rec.reason); i < kResultReasonSize; i++) {
      ASSERT_EQ(rec.reason[i], 0) << i;
    }
  }
}

TEST(ResultRecord, LongReasonIsTruncatedAndTerminated) {
  result_record rec;
  std::string long_text(500, 'x');
  storage_cfg_set_result(&rec, RESULT_LOCAL_ERROR, "%s", long_text.c_str());
  EXPECT_EQ(std::strlen(rec.reason), kResultReasonSize - 1);
  EXPECT_EQ(rec.reason[kResultReasonSize - 1], '\0');
}

TEST(ResultRecord, ReasonMayQuoteTheRecordItself) {
  result_record rec;
  storage_cfg_set_result(&rec, RESULT_SYNC_ERROR, "first error");
  storage_cfg_set_result(&rec, RESULT_SYNC_ERROR, "again: %s", rec.reason);
  EXPECT_STREQ(rec.reason, "again: first error");
}

TEST(ResultRecord, ConcurrentCallersFillTheirOwnRecords) {
  std::vector<std::thread> threads;
  std::vector<result_record> recs(8);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&recs, t] {
      for (int i = 0; i < 2000; i++) {
        storage_cfg_set_result(&recs[size_t(t)], RESULT_FILE_ERROR | RESULT_SYNC_ERROR,
                               "thread %d step %d", t, i);
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < 8; t++) {
    EXPECT_EQ(std::string(recs[size_t(t)].reason), "thread " + std::to_string(t) + " step 1999");
  }
}

}  // namespace
