// The command-socket frame parser, driven by a table of received bytes.
#include "platform/cmd_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cmd_frame::Parse;

// The announced length and the bytes really appended are separate, so a frame can be cut short or
// carry extra bytes: length 5 with payload_bytes 4 gives 16 bytes that announce 17. The 0xab
// filler stays only in the payload, since encode overwrites the first 12 bytes.
std::vector<uint8_t> frame(uint32_t magic, uint32_t word1, uint32_t length, size_t payload_bytes) {
  std::vector<uint8_t> b(cmd_frame::kHeaderSize + payload_bytes, 0xab);
  cmd_frame::encode({magic, word1, length}, b.data());
  return b;
}

TEST(CmdFrame, HeaderIsLittleEndianOnTheWire) {
  uint8_t b[cmd_frame::kHeaderSize];
  cmd_frame::encode({cmd_frame::kRequestMagic, 0x01020304, 0x00010000}, b);
  // Lowest byte first: 0x01020304 becomes 4, 3, 2, 1, and the length 0x00010000 (65536) becomes 0,
  // 0, 1, 0.
  const uint8_t want[] = {'R', 'M', 'D', 'C', 4, 3, 2, 1, 0, 0, 1, 0};
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), sizeof b),
            std::string(reinterpret_cast<const char *>(want), sizeof want));
  // A negative status travels as its unsigned bit pattern, and the cast back to int32_t restores
  // it.
  cmd_frame::encode({cmd_frame::kReplyMagic, uint32_t(-7), 0}, b);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 4), "AMDC");
  EXPECT_EQ(int32_t(cmd_frame::decode(b).word1), -7);
}

TEST(CmdFrame, ParsesRequestsByTable) {
  constexpr uint32_t kMax = cmd_frame::kMaxPayload;
  constexpr uint32_t kReq = cmd_frame::kRequestMagic;
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    Parse want;
    // Expected values stay 0 where the parser returns before filling the Frame; an incomplete
    // payload already yields its type and length.
    uint32_t want_type, want_length;
  } cases[] = {
      {"empty input", {}, Parse::kNeedMore, 0, 0},
      {"partial header", std::vector<uint8_t>(11, 0), Parse::kNeedMore, 0, 0},
      {"header without payload", frame(kReq, 1, 0, 0), Parse::kComplete, 1, 0},
      {"payload still missing", frame(kReq, 2, 5, 4), Parse::kNeedMore, 2, 5},
      {"whole frame", frame(kReq, 3, 5, 5), Parse::kComplete, 3, 5},
      {"trailing bytes ignored", frame(kReq, 3, 5, 9), Parse::kComplete, 3, 5},
      {"exactly the limit", frame(kReq, 0, kMax, kMax), Parse::kComplete, 0, kMax},
      {"one over the limit, header only", frame(kReq, 0, kMax + 1, 0), Parse::kTooLarge, 0, 0},
      {"huge length", frame(kReq, 0, 0xffffffff, 0), Parse::kTooLarge, 0, 0},
      {"reply magic in a request", frame(cmd_frame::kReplyMagic, 0, 0, 0), Parse::kBadMagic, 0, 0},
      {"garbage", std::vector<uint8_t>(12, 0xff), Parse::kBadMagic, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cmd_frame::Frame f;
    // A wrong result ends the whole test here, so later rows do not run.
    ASSERT_EQ(cmd_frame::parse_request(c.bytes.data(), c.bytes.size(), &f), c.want);
    EXPECT_EQ(f.word1, c.want_type);
    EXPECT_EQ(f.length, c.want_length);
    // Compares addresses, not contents: the payload must point into the input buffer just past the
    // header.
    const uint8_t *want_payload = c.want == Parse::kComplete ? c.bytes.data() + cmd_frame::kHeaderSize : nullptr;
    EXPECT_EQ(f.payload, want_payload);
  }
}

TEST(CmdFrame, ReplyParserWantsReplyMagic) {
  auto ok = frame(cmd_frame::kReplyMagic, uint32_t(-1), 2, 2);
  cmd_frame::Frame f;
  ASSERT_EQ(cmd_frame::parse_reply(ok.data(), ok.size(), &f), Parse::kComplete);
  EXPECT_EQ(int32_t(f.word1), -1);
  // Otherwise a valid empty frame, so only the magic can cause the refusal.
  auto wrong = frame(cmd_frame::kRequestMagic, 0, 0, 0);
  EXPECT_EQ(cmd_frame::parse_reply(wrong.data(), wrong.size(), &f), Parse::kBadMagic);
}

}  // namespace
