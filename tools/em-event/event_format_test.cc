// What `em-event listen` prints for each kind of record.
#include "tools/em-event/event_format.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/em_event.h"
#include "redundancy_health/pairmirror/protocol/fault_event.h"

namespace {

using em_event_tool::describe_event;

// Encodes with the fault-event encoder itself, so the tests decode the same 1036 bytes that the
// encoder lays out.
std::string fault_record(int32_t mate, int32_t status) {
  auto rec = fault_event_wire::encode(mate, status);
  return std::string(rec.begin(), rec.end());
}

TEST(DescribeEvent, DecodesEachKnownKind) {
  // Each len is the 20 bytes of five 32-bit words plus the text and its NUL: 20 + 10 + 1 = 31 for
  // the first case, 20 + 0 + 1 = 21 for empty text. substr(0, 20) drops that NUL, so three text
  // bytes give 23 and the "(no NUL)" mark. A dump row has 16 columns of three characters, hence 14
  // * 3 spaces after two bytes.
  const struct {
    const char *what;
    uint32_t code;
    std::string record;
    std::string expected;
  } cases[] = {
      {"platform event", 0x40000101, em_event_build({200, 231, 7, 2, 4}, R"({"Id":"x"})"),
       "0x40000101 len=31 em_event category=200 code=231 component_type=7 instance=2 "
       "argument=4 json={\"Id\":\"x\"}\n"},
      {"negative words", 0x40000001, em_event_build({-1, 0, 0, 0, -5}, ""),
       "0x40000001 len=21 em_event category=-1 code=0 component_type=0 instance=0 "
       "argument=-5 json=\n"},
      {"unterminated text, control bytes", 0x40000101,
       em_event_build({1, 2, 3, 4, 5}, "").substr(0, 20) + "a\n\\",
       "0x40000101 len=23 em_event category=1 code=2 component_type=3 instance=4 argument=5 "
       "json=a\\x0a\\\\ (no NUL)\n"},
      {"fault, status FAULT", 0x80000702, fault_record(2, REPL_STATUS_FAULT),
       "0x80000702 len=1036 replication_fault mate=2 id=0x000F0018 status=4 "
       "(REPL_STATUS_FAULT)\n"},
      {"fault, status OK", 0x80000702, fault_record(1, REPL_STATUS_OK),
       "0x80000702 len=1036 replication_fault mate=1 id=0x000F0018 status=1 (REPL_STATUS_OK)\n"},
      {"short platform record", 0x40000101, std::string("\x01\x02", 2),
       "0x40000101 len=2 raw\n  0000  01 02" + std::string(14 * 3, ' ') + "  ..\n"},
      {"empty record", 0x12000000, "", "0x12000000 len=0 raw\n"},
      {"short fault record", 0x80000702, "AB",
       "0x80000702 len=2 raw\n  0000  41 42" + std::string(14 * 3, ' ') + "  AB\n"},
  };
  for (const auto &c : cases) {
    // Passes data and size separately because records hold NUL bytes.
    EXPECT_EQ(describe_event(c.code, c.record.data(), c.record.size()), c.expected) << c.what;
  }
}

TEST(DescribeEvent, FaultRecordWithNonZeroPaddingIsFlagged) {
  std::string rec = fault_record(2, REPL_STATUS_OK);
  // 1035 is the last byte of the record, so the check must reach its very end.
  rec[1035] = 1;
  EXPECT_NE(describe_event(0x80000702, rec.data(), rec.size()).find("padding not zero"),
            std::string::npos);
}

TEST(DescribeEvent, LongDumpIsCut) {
  // With 16 bytes a row, the 512-byte cap makes 0x01f0 (496) the last row and 0x0200 the first one
  // missing; 2000 - 512 leaves 1488 bytes.
  std::string rec(2000, 'z');
  std::string text = describe_event(0x01000000, rec.data(), rec.size());
  EXPECT_NE(text.find("  01f0 "), std::string::npos);
  EXPECT_EQ(text.find("  0200 "), std::string::npos);
  EXPECT_NE(text.find("... 1488 more bytes\n"), std::string::npos);
}

}  // namespace
