// The byte image of every wire format and stored record, held here as
// literal bytes. Peers and stored files must agree byte for byte whatever
// the build (the EM's 32-bit ARM build, the x86-64 build on the other EM of
// a mixed pair, or a later one), so each case encodes with the code's own
// encoder and compares with the literal, then decodes the literal and
// compares the fields. The suite runs on every build, armhf included.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/subscription_record.h"
#include "platform/cmd_frame.h"
#include "platform/em_event.h"
#include "platform/result_record.h"
#include "redundancy_health/pairmirror/catalogue/digest_file_format.h"
#include "redundancy_health/pairmirror/catalogue/digest_reader.h"
#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/catalogue/listing_line.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/protocol/cpg_header.h"
#include "redundancy_health/pairmirror/protocol/fault_event.h"
#include "redundancy_health/pairmirror/protocol/testing/peer_message_bytes.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"
#include "tools/pairmirrorctl/ctl_args.h"
#include "tools/pairmirrorctl/record_text.h"

namespace {

// Literal bytes from hexadecimal pairs (spaces ignored).
std::string H(const char *hex) {
  // Digits must come in complete pairs, because two characters are taken at a time; blanks may
  // stand only between pairs. "0a ff" gives the bytes 10 and 255.
  std::string out;
  for (const char *p = hex; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(char(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}
// `n` zero bytes.
std::string Z(size_t n) {
  // Mostly fills the rest of a fixed-size field, so the text length plus n has to equal the field
  // size.
  return std::string(n, '\0');
}
// Text bytes, without a terminator.
std::string T(const char *text) {
  // The text ends at its first NUL, so NULs in an expected image have to be added with Z or H.
  return text;
}

// Takes raw memory with its length, so for a struct the padding is compared too.
std::string bytes(const void *p, size_t n) {
  return std::string(static_cast<const char *>(p), n);
}

// Readable difference for a failing comparison.
std::string hex(const std::string &s) {
  std::string out;
  char buf[4];
  // The loop variable is unsigned so that a byte such as 0xfe prints as fe; as a negative char it
  // would be widened and print more digits than buf can hold.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  return out;
}
// A macro rather than a function, so that a failure is reported at the line of the test case. Both
// sides are turned into hex because the raw strings hold NULs and unprintable bytes.
#define EXPECT_BYTES(actual, expected) EXPECT_EQ(hex(actual), hex(expected))

// A 2040 modification time: past the 32-bit time_t limit of 2038.
constexpr long long kMtime2040 = 2208988800;  // 2040-01-01T00:00:00Z

// Twelve bytes of flags and numbers, then a 116-byte reason field. The text has 37 characters, so
// 79 zero bytes follow and the record is 128 bytes long.
const std::string kFailureRecord =
    H("00 00 00 00 01 000000 00000000") + T("Could not read file (EIO): dir/b.json") + Z(116 - 37);

TEST(GoldenBytes, ResultRecord) {
  // Left uninitialised on purpose: the comparison then holds only if storage_cfg_set_result writes
  // every byte, including the padding and the rest of the reason field.
  result_record rec;
  storage_cfg_set_result(&rec, RESULT_FILE_ERROR | RESULT_LOCAL_ERROR,
                         "Could not read file (%s): %s", "EIO", "dir/b.json");
  EXPECT_BYTES(bytes(&rec, sizeof rec), kFailureRecord);

  // Reuses the record that still holds the failure text, so the 116 expected zeros also show that
  // an old reason is wiped.
  storage_cfg_set_result(&rec, 0, nullptr);
  // Set after the call, which resets the field. 'Y' is 0x59 and is stored as a little-endian
  // 32-bit number, hence 59000000.
  rec.peer_present = 'Y';
  EXPECT_BYTES(bytes(&rec, sizeof rec), H("01 01 01 00 00 000000 59000000") + Z(116));

  pairmirrorctl::Record r;
  ASSERT_TRUE(pairmirrorctl::decode_record(reinterpret_cast<const uint8_t *>(kFailureRecord.data()),
                                           kFailureRecord.size(), &r));
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.local_ok);
  // The remote side is expected not to be ok either, although the flags passed were the file and
  // the local error.
  EXPECT_FALSE(r.remote_ok);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.reason, "Could not read file (EIO): dir/b.json");
}

TEST(GoldenBytes, CpgHeader) {
  // Five little-endian words, 20 bytes, stand before the 128-byte result. The exchange id
  // 0x01020304 has four different bytes, so a wrong byte order would show as 01020304 in place of
  // 04030201.
  const std::string golden =
      H("fa a1 1f 0a  05000000  01000000  04030201  07000000") + kFailureRecord;
  cpg_header h = peer_bytes::header(MSG_UPDATE_ACK, SEND_PEER_IDS, 0x01020304, 7);
  // The result is copied from the literal, so this case checks the header's layout without
  // depending on how a reason is formatted.
  std::memcpy(&h.result, kFailureRecord.data(), sizeof h.result);
  const peer_bytes::Bytes out = peer_bytes::cpg_message(h);
  EXPECT_BYTES(bytes(out.data(), out.size()), golden);

  cpg_header d = cpg_wire::decode(reinterpret_cast<const uint8_t *>(golden.data()));
  EXPECT_EQ(d.magic, CPG_MSG_MAGIC);
  EXPECT_EQ(d.command, uint32_t(MSG_UPDATE_ACK));
  EXPECT_EQ(d.flags, SEND_PEER_IDS);
  EXPECT_EQ(d.exchange_id, 0x01020304u);
  EXPECT_EQ(d.sequence_id, 7u);
  EXPECT_STREQ(d.result.reason, "Could not read file (EIO): dir/b.json");
}

TEST(GoldenBytes, UpdateMessage) {
  // PUSH_REQ of the last three bytes (69997..70000) of a private
  // 70000-byte file in area 2.
  const std::string golden = H("02000000 01 01 0000  02000000  01 00000000000000  70110100"
                               "6d110100  70110100") +
                             T("dir/b.json") + Z(1) + T("abc");
  update_wire::fields f{PUSH_REQ, 1, 2, 1, 70000, 69997, 70000};
  const peer_bytes::Bytes msg = peer_bytes::update_message(f, "dir/b.json", {'a', 'b', 'c'});
  EXPECT_BYTES(bytes(msg.data(), msg.size()), golden);

  update_wire::parsed p{};
  ASSERT_EQ(update_wire::parse(reinterpret_cast<const uint8_t *>(golden.data()), golden.size(), &p),
            update_wire::parse_error::none);
  EXPECT_EQ(p.f.update_type, uint32_t(PUSH_REQ));
  EXPECT_EQ(p.f.data_valid, 1);
  EXPECT_EQ(p.f.area, 2u);
  EXPECT_EQ(p.f.is_private, 1);
  EXPECT_EQ(p.f.file_size, 70000u);
  EXPECT_EQ(p.f.begin_offs, 69997u);
  EXPECT_EQ(p.f.end_offs, 70000u);
  EXPECT_STREQ(p.relative_path, "dir/b.json");
  // The data has no terminator, so it is compared by its size; the path before it can be read as a
  // C string.
  EXPECT_EQ(bytes(p.data, p.data_size), "abc");
}

constexpr const char *kSha1Abc = "a9993e364706816aba3e25717850c26c9cd0d89d";  // SHA-1 of "abc"

TEST(GoldenBytes, ListingLine) {
  // Offsets are eight hexadecimal digits: 65536 is 00010000 and 70000 is 00011170. The file name
  // contains a blank, which only works because the path is the last field.
  const std::string golden =
      T("A a9993e364706816aba3e25717850c26c9cd0d89d 00010000 00011170 P dir/b c.json");
  // The entry is made with the full folder path, and the line must show the path relative to the
  // area's root.
  std::string dir = std::string(kAreaRoots[0]) + "dir";
  file_entry *e = new_file_entry(0, dir.c_str(), "b c.json");
  std::snprintf(e->digest, sizeof e->digest, "%s", kSha1Abc);
  e->begin_offs = 65536;
  e->end_offs = 70000;
  e->is_private = 1;
  // The return value is the length of the line without its terminator.
  ASSERT_EQ(compute_xmit_line(e, 'A'), int(golden.size()));
  EXPECT_BYTES(std::string(e->xmit_line), golden);
  // Must stay after the comparison above, which reads xmit_line out of the entry.
  free_file_entry(e);

  char letter = 0;
  unsigned begin = 0, end = 0;
  // Filled by the scan with the position after the permission letter. It starts at 0, where the
  // line holds 'A', so the check for a blank below also fails if the scan stops before setting it.
  int flag_end = 0;
  // sscanf counts only assigned conversions, here the letter and the two offsets; a position
  // stored by %n is not counted.
  ASSERT_EQ(
      std::sscanf(golden.c_str(), listing_line::kScanFormat, &letter, &begin, &end, &flag_end), 3);
  EXPECT_EQ(letter, 'A');
  EXPECT_EQ(begin, 65536u);
  EXPECT_EQ(end, 70000u);
  ASSERT_EQ(golden[size_t(flag_end)], ' ');  // the path follows one blank
  EXPECT_EQ(golden.substr(size_t(flag_end) + 1), "dir/b c.json");
}

TEST(GoldenBytes, DigestFileWithA2040ModificationTime) {
  const std::string golden =
      T("Digest-V1 70000 2208988800\n"
        "a9993e364706816aba3e25717850c26c9cd0d89d 00000000 00010000\n"
        "da39a3ee5e6b4b0d3255bfef95601890afd80709 00010000 00011170\n");
  char line[digest_file::kLineBufferSize];
  std::string text;
  // The size is passed as unsigned long long and the time as long long, as the varargs call
  // requires on a 32-bit build too.
  std::snprintf(line, sizeof line, digest_file::kHeaderFormat, 70000ull, kMtime2040);
  text += line;
  // The two chunks cover 0 to 65536 and 65536 to 70000. Only the text is tested, so the digests
  // need not belong to a real file of that size.
  std::snprintf(line, sizeof line, digest_file::kChunkFormat, kSha1Abc, 0u, 65536u);
  text += line;
  std::snprintf(line, sizeof line, digest_file::kChunkFormat,
                "da39a3ee5e6b4b0d3255bfef95601890afd80709", 65536u, 70000u);
  text += line;
  EXPECT_BYTES(text, golden);

  // Stands in for the data file: its size and modification time have to equal those in the digest
  // header for the status to be trusted.
  struct stat st {};
  st.st_size = 70000;
  st.st_mtime = time_t(kMtime2040);
  // With a 32-bit time_t the cast above could not hold the 2040 value, so the check stops the test
  // with a clear message before the reader runs.
  ASSERT_EQ(sizeof(st.st_mtime), 8u) << "time_t must be 64-bit on every build";
  // fmemopen wants a non-const buffer, but mode "r" does not write to it. The stream reads the
  // string's own memory, so golden has to outlive it.
  FILE *f = fmemopen(const_cast<char *>(golden.data()), golden.size(), "r");
  ASSERT_NE(f, nullptr);
  std::string seen;
  // The callback gathers all chunks into one string, so the final comparison checks their number
  // and order as well as their values.
  auto status = read_digest_stream(f, st, [&](const digest_chunk &c) {
    seen += std::string(c.digest) + " " + std::to_string(c.begin_offs) + " " +
            std::to_string(c.end_offs) + ";";
  });
  std::fclose(f);
  EXPECT_EQ(status, digest_read_status::trusted);
  EXPECT_EQ(seen, std::string(kSha1Abc) +
                      " 0 65536;da39a3ee5e6b4b0d3255bfef95601890afd80709 65536 70000;");
}

subscription_record sample_record() {
  // The values are chosen to expose layout errors: the id has eight different bytes, one event
  // type is negative, and 1000 needs more than one byte.
  subscription_record rec{};
  rec.id = 0x0102030405060708;
  copy_bounded_text(rec.created, "2040-01-01T00:00:00Z", sizeof rec.created);
  copy_bounded_text(rec.destination, "https://[fd00::1]/events", sizeof rec.destination);
  rec.event_type_count = 2;
  rec.event_types[0] = 4;
  rec.event_types[1] = -2;
  copy_bounded_text(rec.http_headers, "{\"X-A\":\"b\"}", sizeof rec.http_headers);
  rec.retry_attempts = 3;
  rec.retry_interval = 30;
  rec.max_queued_events = 1000;
  rec.max_event_age = 60;
  rec.overrun = 1;
  return rec;
}

TEST(GoldenBytes, SubscriptionRecordAndStoredItemHeader) {
  // Each text and its zeros fill one field: 20 + 60 = 80, 24 + 232 = 256 and 11 + 1013 = 1024
  // bytes. Two event types and 20 zero bytes make seven slots, and the overrun byte is followed by
  // 7 bytes of padding, for 1424 in total.
  const std::string golden = H("0807060504030201") + T("2040-01-01T00:00:00Z") + Z(60) +
                             T("https://[fd00::1]/events") + Z(232) +
                             H("02000000 04000000 feffffff") + Z(20) + T("{\"X-A\":\"b\"}") +
                             Z(1013) + H("03000000 1e000000 e8030000 3c000000 01") + Z(7);
  const subscription_record rec = sample_record();
  // Not cleared beforehand, so the encoder itself has to write the unused slots, the text tails
  // and the padding.
  uint8_t out[SUBSCRIPTION_RECORD_SIZE];
  encode_subscription_record(rec, out);
  EXPECT_BYTES(bytes(out, sizeof out), golden);

  subscription_record d{};
  decode_subscription_record(reinterpret_cast<const uint8_t *>(golden.data()), &d);
  EXPECT_EQ(d.id, rec.id);
  EXPECT_STREQ(d.created, rec.created);
  EXPECT_STREQ(d.destination, rec.destination);
  EXPECT_EQ(d.event_type_count, 2);
  EXPECT_EQ(d.event_types[1], -2);
  EXPECT_STREQ(d.http_headers, rec.http_headers);
  EXPECT_EQ(d.max_queued_events, 1000);
  EXPECT_EQ(d.max_event_age, 60);
  EXPECT_EQ(d.overrun, 1);

  uint8_t head[SUBSCRIPTION_FILE_HEADER_SIZE];
  // The next id is 2^32 + 2, so its upper half is not zero and a 32-bit intermediate on either
  // build would lose it.
  encode_subscription_file_header(1, 0x100000002, head);
  EXPECT_BYTES(bytes(head, sizeof head), H("01000000 0200000001000000"));
  int32_t count = 0;
  int64_t next = 0;
  decode_subscription_file_header(head, &count, &next);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(next, 0x100000002);
}

TEST(GoldenBytes, SubscriptionCommandPayloads) {
  const subscription_record rec = sample_record();
  subscription_create_request c{};
  copy_bounded_text(c.destination, rec.destination, sizeof c.destination);
  c.event_type_count = 1;
  c.event_types[0] = 4;
  copy_bounded_text(c.http_headers, rec.http_headers, sizeof c.http_headers);
  c.retry_attempts = 3;
  c.retry_interval = 30;
  c.max_queued_events = 1000;
  c.max_event_age = 60;
  // No id or creation time comes first here. One event type and 24 zero bytes fill the seven
  // slots, and the request ends after max_event_age without padding.
  const std::string create = T("https://[fd00::1]/events") + Z(232) + H("01000000 04000000") +
                             Z(24) + T("{\"X-A\":\"b\"}") + Z(1013) +
                             H("03000000 1e000000 e8030000 3c000000");
  uint8_t cout[SUBSCRIPTION_CREATE_REQUEST_SIZE];
  encode_subscription_create_request(c, cout);
  EXPECT_BYTES(bytes(cout, sizeof cout), create);
  subscription_create_request cd{};
  decode_subscription_create_request(reinterpret_cast<const uint8_t *>(create.data()), &cd);
  EXPECT_STREQ(cd.destination, c.destination);
  EXPECT_EQ(cd.event_types[0], 4);
  EXPECT_EQ(cd.max_event_age, 60);

  subscription_update_request u{};
  // A negative id has to come out as eight ff bytes, which checks that the sign fills the upper
  // half.
  u.id = -1;
  copy_bounded_text(u.destination, rec.destination, sizeof u.destination);
  copy_bounded_text(u.http_headers, "{}", sizeof u.http_headers);
  u.retry_attempts = 5;
  u.retry_interval = 1;
  u.max_queued_events = 2;
  u.max_event_age = 1440;
  // An update has no event type list, so the header text follows the destination directly. 1440 is
  // 0x5a0 and is stored as a0050000.
  const std::string update = H("ffffffffffffffff") + T("https://[fd00::1]/events") + Z(232) +
                             T("{}") + Z(1022) + H("05000000 01000000 02000000 a0050000");
  uint8_t uout[SUBSCRIPTION_UPDATE_REQUEST_SIZE];
  encode_subscription_update_request(u, uout);
  EXPECT_BYTES(bytes(uout, sizeof uout), update);
  subscription_update_request ud{};
  decode_subscription_update_request(reinterpret_cast<const uint8_t *>(update.data()), &ud);
  EXPECT_EQ(ud.id, -1);
  EXPECT_EQ(ud.max_event_age, 1440);

  uint8_t id[SUBSCRIPTION_ID_REQUEST_SIZE];
  // The two halves differ, 3 in the lower and 1 in the upper, so swapped halves would be noticed.
  encode_subscription_id(0x0000000100000003, id);
  EXPECT_BYTES(bytes(id, sizeof id), H("03000000 01000000"));
  EXPECT_EQ(decode_subscription_id(id), 0x0000000100000003);
}

TEST(GoldenBytes, CommandFrameAndPairmirrorRequests) {
  uint8_t head[cmd_frame::kHeaderSize];
  cmd_frame::encode({cmd_frame::kRequestMagic, 0, 7}, head);
  EXPECT_BYTES(bytes(head, sizeof head), H("52 4d 44 43  00000000  07000000"));
  // The busy status is -10, which becomes f6ffffff in the unsigned word. The length 128 is the
  // size of a result record.
  cmd_frame::encode({cmd_frame::kReplyMagic, uint32_t(cmd_frame::kStatusBusy), 128}, head);
  EXPECT_BYTES(bytes(head, sizeof head), H("41 4d 44 43  f6ffffff  80000000"));
  cmd_frame::Frame fr;
  // Only the header is given, so the parser has to ask for more, yet the header fields must
  // already be filled in.
  ASSERT_EQ(cmd_frame::parse_reply(head, sizeof head, &fr), cmd_frame::Parse::kNeedMore);
  EXPECT_EQ(int32_t(fr.word1), cmd_frame::kStatusBusy);
  EXPECT_EQ(fr.length, 128u);

  // What pairmirrorctl sends: type 0 "SRC\0DST\0", "\0DST\0" to delete,
  // "\0\0" to sync; type 1 the diagnostic text without a terminator.
  struct Case {
    std::vector<const char *> argv;
    uint32_t type;
    std::string payload;
  } cases[] = {
      {{"pairmirrorctl", "update", "/t/TempUpdate_a", "/t/a"},
       0,
       T("/t/TempUpdate_a") + Z(1) + T("/t/a") + Z(1)},
      {{"pairmirrorctl", "delete", "/t/a"}, 0, Z(1) + T("/t/a") + Z(1)},
      {{"pairmirrorctl", "sync"}, 0, Z(2)},
      {{"pairmirrorctl", "diag", "log-size=4096"}, 1, T("log-size=4096")},
  };
  // The argument lists have no closing null pointer as main's argv has, so the count passed is the
  // only bound. The request and the error text are made anew for each case, so nothing carries
  // over.
  for (const Case &c : cases) {
    pairmirrorctl::Request req;
    std::string error;
    ASSERT_TRUE(pairmirrorctl::parse_args(int(c.argv.size()), c.argv.data(), &req, &error))
        << error;
    EXPECT_EQ(req.msg_type, c.type) << c.argv[1];
    EXPECT_BYTES(req.payload, c.payload);
  }
}

TEST(GoldenBytes, EmEventAndReplicationFaultEvent) {
  // Five little-endian numbers and then the JSON text with its NUL, 20 + 7 + 1 = 28 bytes. 1000 is
  // e8030000, -2 is feffffff and 231 is e7000000.
  const std::string golden =
      H("07000000 e8030000 feffffff 02000000 e7000000") + T("{\"a\":1}") + Z(1);
  std::string built = em_event_build({7, 1000, -2, 2, 231}, "{\"a\":1}");
  EXPECT_BYTES(built, golden);
  em_event_view v;
  ASSERT_TRUE(em_event_decode(golden.data(), golden.size(), &v));
  EXPECT_EQ(v.header.category, 7);
  EXPECT_EQ(v.header.code, 1000);
  EXPECT_EQ(v.header.component_type, -2);
  EXPECT_EQ(v.header.instance, 2);
  EXPECT_EQ(v.header.argument, 231);
  // The view leaves out the closing NUL, and json_terminated tells that it was there.
  EXPECT_EQ(v.em_event_json, "{\"a\":1}");
  EXPECT_TRUE(v.json_terminated);

  auto fault = fault_event_wire::encode(2, REPL_STATUS_FAULT);
  // Three words and a 1024-byte run of zeros, 1036 bytes in all; the first word is the 2 passed to
  // encode.
  EXPECT_BYTES(bytes(fault.data(), fault.size()), H("02000000 18000f00 04000000") + Z(1024));
}

}  // namespace
