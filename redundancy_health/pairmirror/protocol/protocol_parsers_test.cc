// Structural checks of everything the peer sends us: the CPG header, the
// listing lines and the update message; and the client request parse.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "redundancy_health/pairmirror/catalogue/file_entry.h"
#include "redundancy_health/pairmirror/protocol/area_paths.h"
#include "redundancy_health/pairmirror/protocol/cpg_receive.h"
#include "redundancy_health/pairmirror/protocol/listing_exchange.h"
#include "redundancy_health/pairmirror/protocol/membership.h"
#include "redundancy_health/pairmirror/protocol/testing/peer_message_bytes.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"
#include "redundancy_health/pairmirror/update/execute_request.h"

namespace {

// The header (exchange 7, sequence 3), cut or padded with zeros to `total`.
std::vector<uint8_t> header_bytes(uint32_t magic, uint32_t command, size_t total) {
  cpg_header h = peer_bytes::header(command, 0, 7, 3);
  // Set after the header is built, so that a case can carry a wrong magic in an otherwise regular
  // header.
  h.magic = magic;
  std::vector<uint8_t> msg = peer_bytes::cpg_message(h);
  // A total of 147 cuts off the last header byte; 400 adds 252 zero bytes that stand for a
  // payload.
  msg.resize(total);
  return msg;
}

// A message needs at least the 148 header bytes, the right magic and a command that travels
// between peers. ON_SYNC_REQ is a code for local events, so it is refused when it arrives in a
// message.
TEST(CpgMessageCheck, LengthMagicAndCommand) {
  struct Case {
    const char *name;
    uint32_t magic;
    uint32_t command;
    size_t len;
    bool valid;
  } cases[] = {
      {"exactly the header", CPG_MSG_MAGIC, MSG_LOCK_REQ, 148, true},
      {"header and payload", CPG_MSG_MAGIC, MSG_UPDATE_ACK, 400, true},
      {"one byte short", CPG_MSG_MAGIC, MSG_LOCK_REQ, 147, false},
      {"empty", CPG_MSG_MAGIC, MSG_LOCK_REQ, 0, false},
      {"wrong magic", 0x0A1FA1FB, MSG_LOCK_REQ, 148, false},
      {"local event code", CPG_MSG_MAGIC, ON_SYNC_REQ, 148, false},
      {"unknown command", CPG_MSG_MAGIC, 77, 148, false},
  };
  for (const Case &c : cases) {
    auto msg = header_bytes(c.magic, c.command, c.len);
    cpg_header h;
    bool ok = check_cpg_message(msg.data(), msg.size(), &h) == cpg_message_check::ok;
    EXPECT_EQ(ok, c.valid) << c.name;
    // The header copy is looked at only after a successful check; the refused cases make no claim
    // about its content.
    if (ok) {
      EXPECT_EQ(h.exchange_id, 7u);
      EXPECT_EQ(h.sequence_id, 3u);
    }
  }
}

// Pins the layout both daemons must agree on. The integers are little-endian, four bytes each:
// magic at 0, command at 4, the SEND_PEER_IDS value at 8, exchange id at 12 and sequence id at 16.
// The distinct bytes in 0x01020304 and 0x0A0B0C0D would reveal a swapped field or byte order.
TEST(CpgMessageCheck, HeaderFieldOffsets) {
  cpg_header h = peer_bytes::header(MSG_LISTING_ACK, SEND_PEER_IDS, 0x01020304, 0x0A0B0C0D);
  storage_cfg_set_result(&h.result, RESULT_SYNC_ERROR, "boom");
  const std::vector<uint8_t> wire = peer_bytes::cpg_message(h);
  const uint8_t expect_start[] = {0xFA, 0xA1, 0x1F, 0x0A, 3, 0, 0,    0,    1,    0,
                                  0,    0,    4,    3,    2, 1, 0x0D, 0x0C, 0x0B, 0x0A};
  EXPECT_EQ(0, std::memcmp(wire.data(), expect_start, sizeof expect_start));
  // The result record begins at byte 20, right after the sequence id, and its reason text sits 12
  // bytes into the record.
  EXPECT_STREQ(reinterpret_cast<const char *>(wire.data() + 20 + 12), "boom");
}

// With equal node ids and different pids the sender gets the other node's number: 2 when this node
// is 1, and 1 when it is 2. With different node ids the pids play no part, so equal pids on two
// nodes still give 2 in the last line.
TEST(Sender, OwnNodeOtherProcessIsThePeer) {
  EXPECT_EQ(effective_sender(1, 1, 100, 100), 1u);
  EXPECT_EQ(effective_sender(1, 1, 101, 100), 2u);
  EXPECT_EQ(effective_sender(2, 2, 101, 100), 1u);
  EXPECT_EQ(effective_sender(1, 2, 100, 100), 2u);
}

TEST(Membership, BitsFromTheThreeLists) {
  uint32_t me = 1;
  // classify_members compares with getpid(), so the entry for this process has to carry the real
  // pid.
  uint32_t pid = uint32_t(getpid());
  cpg_address self{me, pid, 0};
  cpg_address peer{2, 55, 0};
  cpg_address twin{me, pid + 1, 0};  // a second daemon on this node
  cpg_address both[] = {self, peer};
  // 0x01 and 0x02 for the two members plus 0x04 for our own join make 0x07.
  EXPECT_EQ(classify_members(me, both, 2, MEMBER_SELF, MEMBER_PEER) |
                classify_members(me, &self, 1, JOINED_SELF, JOINED_PEER),
            0x07u);
  EXPECT_EQ(classify_members(me, &self, 1, MEMBER_SELF, MEMBER_PEER) |
                classify_members(me, &self, 1, JOINED_SELF, JOINED_PEER),
            0x05u);
  // The members give 0x03 again, but now it is the peer that joined, which adds 0x08 and makes
  // 0x0B.
  EXPECT_EQ(classify_members(me, both, 2, MEMBER_SELF, MEMBER_PEER) |
                classify_members(me, &peer, 1, JOINED_SELF, JOINED_PEER),
            0x0Bu);
  // A peer that has left is in the left list and no longer among the members: 0x01 plus 0x20 is
  // 0x21.
  EXPECT_EQ(classify_members(me, &self, 1, MEMBER_SELF, MEMBER_PEER) |
                classify_members(me, &peer, 1, LEFT_SELF, LEFT_PEER),
            0x21u);
  EXPECT_EQ(classify_members(me, &twin, 1, MEMBER_SELF, MEMBER_PEER), MEMBER_PEER);
  // With a count of 0 the list pointer is not read, so null is allowed here.
  EXPECT_EQ(classify_members(me, nullptr, 0, MEMBER_SELF, MEMBER_PEER), 0u);
}

// A message whose file_size is `end` unless given.
std::vector<uint8_t> update_msg(uint32_t type, uint32_t area, uint32_t begin, uint32_t end,
                                const std::string &path, size_t data = 0, bool nul = true,
                                uint32_t file_size = UINT32_MAX) {
  // UINT32_MAX marks "not given", so a case cannot ask for that value as a real file size.
  update_wire::fields f{type, 1, area, 0, file_size == UINT32_MAX ? end : file_size, begin, end};
  // The amount of data is independent of the range, which lets a case send more or less than begin
  // and end announce. The byte value of the data does not matter to these checks.
  return peer_bytes::update_message(f, path, std::vector<uint8_t>(data, 0x5A), nul);
}

// A chunk may span at most 65536 bytes, and exceeding that has an error of its own. The 65537 case
// carries no data either, yet expects chunk_too_large, so the size of the range is reported ahead
// of the missing data.
TEST(UpdateMessage, ReceiverChecks) {
  using pe = update_wire::parse_error;
  struct Case {
    const char *name;
    // In "range past file_size" the ten data bytes match the range 65536 to 65546, but the file
    // ends at 65540, so the message is refused. A pull request names the range 0 to 100 and is
    // accepted with no data, because it only asks for that chunk.
    std::vector<uint8_t> msg;
    pe expect;
  } cases[] = {
      {"push of a chunk", update_msg(PUSH_REQ, 1, 0, 10, "dir/file", 10), pe::none},
      {"largest chunk", update_msg(PUSH_REQ, 0, 0, 65536, "f", 65536), pe::none},
      {"chunk one byte too large", update_msg(PUSH_REQ, 0, 0, 65537, "f"), pe::chunk_too_large},
      {"dotdot first", update_msg(PUSH_REQ, 0, 0, 1, "../x"), pe::malformed},
      {"absolute", update_msg(PUSH_REQ, 0, 0, 1, "/etc/x"), pe::malformed},
      {"dotdot inside", update_msg(PUSH_REQ, 0, 0, 1, "a/../../x"), pe::malformed},
      {"dotdot last", update_msg(PUSH_REQ, 0, 0, 1, "a/.."), pe::malformed},
      {"dot component", update_msg(PUSH_DEL_REQ, 0, 0, 0, "a/./b"), pe::malformed},
      {"the area root itself", update_msg(PUSH_DEL_REQ, 0, 0, 0, "."), pe::malformed},
      {"empty path", update_msg(PUSH_DEL_REQ, 0, 0, 0, ""), pe::malformed},
      {"doubled slash", update_msg(PUSH_DEL_REQ, 0, 0, 0, "a//b"), pe::malformed},
      {"trailing slash", update_msg(PUSH_DEL_REQ, 0, 0, 0, "a/"), pe::malformed},
      {"dots in a name are fine", update_msg(PUSH_REQ, 0, 0, 1, "a..b/..c", 1), pe::none},
      {"area 4", update_msg(PUSH_REQ, 4, 0, 1, "x"), pe::malformed},
      {"no NUL after the path", update_msg(PUSH_REQ, 0, 0, 1, "x", 0, false), pe::malformed},
      {"only the fixed part", std::vector<uint8_t>(32, 0), pe::malformed},
      // Data must cover the chunk's range exactly, inside the file.
      {"whole file, data past file_size", update_msg(PUSH_REQ, 0, 0, 3, "f", 6), pe::malformed},
      {"data short of the range", update_msg(PULL_ACK, 2, 0, 10, "f", 9), pe::malformed},
      {"range past file_size", update_msg(PUSH_REQ, 0, 65536, 65546, "f", 10, true, 65540),
       pe::malformed},
      {"empty chunk at the end", update_msg(PUSH_REQ, 0, 65536, 65536, "f", 0), pe::none},
      {"a pull request carries no data", update_msg(PULL_REQ, 2, 0, 100, "f"), pe::none},
  };
  for (const Case &c : cases) {
    update_wire::parsed p;
    EXPECT_EQ(update_wire::parse(c.msg.data(), c.msg.size(), &p), c.expect) << c.name;
  }
  // A valid message with a blank in its path and a second chunk: 65600 minus 65536 leaves 64 data
  // bytes.
  auto msg = update_msg(PULL_ACK, 2, 65536, 65600, "a b", 64);
  update_wire::parsed p;
  ASSERT_EQ(update_wire::parse(msg.data(), msg.size(), &p), pe::none);
  EXPECT_STREQ(p.relative_path, "a b");
  EXPECT_EQ(p.data_size, 64u);
  EXPECT_EQ(p.f.begin_offs, 65536u);
  EXPECT_EQ(p.f.area, 2u);
}

// Parses without a `paired` callback, so every valid line becomes an entry on list_. The parser
// pushes onto whatever list_ already holds, which is why tests that parse repeatedly free it
// between rounds.
class ListingParse : public testing::Test {
 protected:
  void SetUp() override { init_context(&g_context); }
  void TearDown() override { free_file_entry_list(&list_); }
  bool parse(const std::string &payload, uint32_t *count) {
    // The size is passed explicitly because the payload contains a NUL after each line.
    return parse_peer_listing(&g_context, reinterpret_cast<const uint8_t *>(payload.data()),
                              payload.size(), &list_, count);
  }
  file_entry *list_ = nullptr;
};

// Forty lowercase hexadecimal digits, the form this daemon renders. The parser does not compare
// the digest with any content, so any digits will do.
const std::string kDigest(40, 'a');
// The offsets are taken as text, so that a test can write ranges no scan would produce.
std::string line(char letter, const char *begin, const char *end, const std::string &path) {
  return std::string(1, letter) + " " + kDigest + " " + begin + " " + end + " G " + path;
}

TEST_F(ListingParse, ValidLinesBecomePeerEntriesOfTheMappedArea) {
  // 0x00010000 is 65536, so the first line holds the largest range allowed.
  std::string payload = line('P', "00000000", "00010000", "dir/a file") + '\0' +
                        line('A', "00010000", "00010005", "x") + '\0';
  uint32_t count = 0;
  ASSERT_TRUE(parse(payload, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(g_context.cpg_result.failed);
  // New entries go to the head: the last line comes first.
  ASSERT_NE(list_, nullptr);
  EXPECT_EQ(list_->area, 0u);
  EXPECT_EQ(list_->begin_offs, 0x10000u);
  ASSERT_NE(list_->next, nullptr);
  EXPECT_EQ(list_->next->area, 2u);  // the peer's own area lands in our mirror
  EXPECT_STREQ(list_->next->relative_path, "dir/a file");
  EXPECT_STREQ(list_->next->path, "/mnt/part.persistent/replicated_by_other_em/dir/a file");
  EXPECT_EQ(list_->next->is_local, 0);
}

TEST_F(ListingParse, BlanksAtTheStartOfAPathArePartOfIt) {
  // The path starts after the single blank that follows the permission field, so any further blank
  // belongs to the name. Even " " is a valid path, since only an empty one is refused.
  for (const std::string path : {" lead.txt", "  two", " ", "dir/ x "}) {
    uint32_t count = 0;
    ASSERT_TRUE(parse(line('A', "00000000", "00000001", path) + '\0', &count)) << path;
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::string(list_->relative_path), path);
    EXPECT_EQ(std::string(list_->path), "/mnt/part.persistent/replicated_by_active_em/" + path);
    free_file_entry_list(&list_);
  }
  EXPECT_FALSE(g_context.cpg_result.failed);
}

// B lies within A..V but belongs to no area, while Z fails the letter range itself. The range 0 to
// 0x10001 is 65537 bytes, one more than a chunk may hold. An empty line still takes up its NUL, so
// the parser steps over one byte and goes on.
TEST_F(ListingParse, BadLinesAreSkippedAndRecorded) {
  struct Case {
    const char *name;
    std::string line;
  } cases[] = {
      {"letter B", line('B', "00000000", "00000001", "x")},
      {"letter outside A..V", line('Z', "00000000", "00000001", "x")},
      {"range one above 64 KiB", line('A', "00000000", "00010001", "x")},
      {"ends before the path", std::string("A ") + kDigest + " 00000000 00000001"},
      {"empty path", line('A', "00000000", "00000001", "")},
      {"no blank before the path", std::string("A ") + kDigest + " 00000000 00000001 G"},
      {"empty line", ""},
  };
  for (const Case &c : cases) {
    // Clears the failure of the case before, which would otherwise satisfy the check on `failed`.
    init_context(&g_context);
    // Starts at a value no case expects, so the test notices if the parser fails to reset it.
    uint32_t count = 9;
    // A valid line follows each bad one. The count of 1 shows that parsing went on and that the
    // bad line was not counted.
    std::string payload = c.line + '\0' + line('V', "00000000", "00000001", "ok") + '\0';
    // A bad line does not make the parse return false; that result is kept for a payload without
    // its final NUL.
    ASSERT_TRUE(parse(payload, &count)) << c.name;
    EXPECT_EQ(count, 1u) << c.name;
    EXPECT_TRUE(g_context.cpg_result.failed) << c.name;
    EXPECT_STREQ(g_context.cpg_result.reason, "Malformed enty in CPG message") << c.name;
    free_file_entry_list(&list_);
  }
}

// Peers of other builds may write the fields of a line in other ways than
// this daemon renders them; every layout reads as it always has.
TEST_F(ListingParse, EveryLayoutOfTheFieldsReads) {
  const std::string d40 = kDigest;
  // Only "as rendered" and lines in the same fixed layout take the parser's direct path. An
  // upper-case digit, a shifted column or another permission letter sends the line to sscanf, and
  // both ways have to give the same fields.
  struct Case {
    const char *name;
    std::string line;
    bool valid;
    // These and the path are compared only for valid cases; the refused ones fill them with
    // placeholders.
    uint32_t area, begin, end;
    std::string path;
  } cases[] = {
      {"as rendered", "P " + d40 + " 00010000 00010005 P dir/f", true, 2, 0x10000, 0x10005,
       "dir/f"},
      {"upper-case offsets", "A " + d40 + " 0000ABCD 0000ABCE G f", true, 0, 0xabcd, 0xabce, "f"},
      {"short offsets", "A " + d40 + " 0 10 G f", true, 0, 0, 0x10, "f"},
      {"offsets with 0x", "Q " + d40 + " 0x10 0X20 G f", true, 1, 0x10, 0x20, "f"},
      {"upper-case digest", "V " + std::string(40, 'F') + " 00000000 00000001 G f", true, 3, 0, 1,
       "f"},
      {"digest of 39", "A " + std::string(39, 'b') + " 00000000 00000001 G f", true, 0, 0, 1, "f"},
      {"digest of 90", "A " + std::string(90, 'c') + " 00000000 00000001 G f", true, 0, 0, 1, "f"},
      {"two blanks before an offset", "A " + d40 + "  00000000 00000001 G f", true, 0, 0, 1, "f"},
      {"tabs between the first fields", "A\t" + d40 + "\t00000000\t00000001\tG f", true, 0, 0, 1,
       "f"},
      {"other permission letter", "A " + d40 + " 00000000 00000001 X f", true, 0, 0, 1, "f"},
      {"wider permission field", "A " + d40 + " 00000000 00000001 GP f", true, 0, 0, 1, "f"},
      {"tab before the path", "A " + d40 + " 00000000 00000001 G\tf", false, 0, 0, 0, ""},
      {"short range over 64 KiB", "A " + d40 + " 0 10001 G f", false, 0, 0, 0, ""},
      {"blank letter", "  " + d40 + " 00000000 00000001 G f", false, 0, 0, 0, ""},
      {"digest missing", "A 00000000 00000001 G f", false, 0, 0, 0, ""},
  };
  for (const Case &c : cases) {
    init_context(&g_context);
    uint32_t count = 9;
    ASSERT_TRUE(parse(c.line + '\0', &count)) << c.name;
    if (!c.valid) {
      EXPECT_EQ(count, 0u) << c.name;
      EXPECT_STREQ(g_context.cpg_result.reason, "Malformed enty in CPG message") << c.name;
      // A refused line made no entry, so there is nothing to compare or free.
      continue;
    }
    EXPECT_FALSE(g_context.cpg_result.failed) << c.name;
    // Must stop the test on failure, since the lines below follow list_ without a null check.
    ASSERT_EQ(count, 1u) << c.name;
    EXPECT_EQ(list_->area, c.area) << c.name;
    EXPECT_EQ(list_->begin_offs, c.begin) << c.name;
    EXPECT_EQ(list_->end_offs, c.end) << c.name;
    EXPECT_STREQ(list_->relative_path, c.path.c_str()) << c.name;
    EXPECT_EQ(std::string(list_->xmit_line), c.line) << c.name;  // kept whole, for matching
    free_file_entry_list(&list_);
  }
}

TEST_F(ListingParse, PayloadMustEndInNul) {
  uint32_t count = 0;
  // The missing NUL is noticed before the first line is read, so even this well-formed line yields
  // no entry.
  EXPECT_FALSE(parse(line('A', "00000000", "00000001", "x"), &count));
  EXPECT_EQ(list_, nullptr);
  // No bytes at all means the peer has no files to list, which is a valid answer and not an error.
  EXPECT_TRUE(parse("", &count));
  EXPECT_EQ(count, 0u);
}

// The canonical form is worked out first and the area is chosen from it, so "..", "." and doubled
// slashes cannot make a path appear to lie in another area. Going up from "/" stays at "/". "/run"
// is read as "/var/run", but only as a whole component: "/runner" is left alone.
TEST(AreaPaths, CanonicalFormAndArea) {
  const std::string a0 = "/mnt/part.persistent/replicated_by_active_em/";
  const std::string a1 = "/mnt/part.persistent/replicated_by_this_em/";
  const std::string a3 = "/var/run/replicated_by_active_em/";
  struct Case {
    std::string given;
    std::string canonical;
    // The root of an area counts as outside, since no file name remains below it.
    int area;  // -1: outside every area
  } cases[] = {
      {a0 + "x", a0 + "x", 0},
      {"/mnt/part.persistent//replicated_by_active_em/x", a0 + "x", 0},
      {"/run/replicated_by_active_em/x", a3 + "x", 3},
      {a1 + "../replicated_by_active_em/x", a0 + "x", 0},
      {a1 + "./d/./e/", a1 + "d/e", 1},
      {a1 + "d/../../../../../../etc/passwd", "/etc/passwd", -1},
      {"/runner/replicated_by_active_em/x", "/runner/replicated_by_active_em/x", -1},
      {a0, a0.substr(0, a0.size() - 1), -1},  // the root itself
      {a0 + "x/..", a0.substr(0, a0.size() - 1), -1},
      {"/..", "/", -1},
      {"relative/x", "", -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(canonical_path(c.given.c_str()), c.canonical) << c.given;
    // Declared inside the loop so that no case sees the placement of the one before.
    area_path placed;
    area_path_error e = resolve_area_path(c.given.c_str(), true, &placed);
    if (c.area < 0) {
      // A relative path has an empty canonical form and ends up here too, with the same error as a
      // path outside the areas.
      EXPECT_EQ(e, area_path_error::outside_areas) << c.given;
    } else {
      ASSERT_EQ(e, area_path_error::none) << c.given;
      EXPECT_EQ(placed.path, c.canonical);
      EXPECT_EQ(placed.area, uint32_t(c.area)) << c.given;
      // The three roots used here all end in "_em/", so skipping four characters from the first
      // match leaves the part below the root: "d/e" for the area 1 case.
      EXPECT_EQ(std::string(placed.relative()), c.canonical.substr(c.canonical.find("_em/") + 4));
    }
  }
}

// A request is two strings, each ended by its own NUL inside the given size. Either may be empty,
// so two NUL bytes are the shortest valid request.
TEST(UpdateRequest, ParseAndPrintableCopy) {
  const char *src, *dst;
  EXPECT_TRUE(parse_update_request("\0\0", 2, &src, &dst));
  EXPECT_STREQ(src, "");
  EXPECT_STREQ(dst, "");
  // Six bytes: "/a", NUL, "/b", NUL. The size decides where the request ends, not the NUL the
  // compiler adds to the literal.
  EXPECT_TRUE(parse_update_request("/a\0/b\0", 6, &src, &dst));
  EXPECT_STREQ(dst, "/b");
  // The same bytes with the last NUL left out of the size: the second string is unterminated and
  // the request is refused.
  EXPECT_FALSE(parse_update_request("/a\0/b", 5, &src, &dst));
  // One NUL ends the first string and leaves nothing for the second.
  EXPECT_FALSE(parse_update_request("\0", 1, &src, &dst));
  EXPECT_FALSE(parse_update_request("", 0, &src, &dst));

  // Longer than the copy will show: the input is cut to 24 bytes, and each unprintable byte takes
  // four characters, so 24 times 4 gives 96.
  std::vector<uint8_t> junk(200, 0x01);
  std::string copy = printable_request_copy(junk.data(), junk.size());
  EXPECT_EQ(copy.size(), 96u);  // 24 bytes as \x01
  EXPECT_EQ(copy.substr(0, 8), "\\x01\\x01");
  // A NUL in the middle is escaped like the other unprintable bytes and does not end the copy;
  // 0x7f, just past the printable range, is escaped too.
  const uint8_t mixed[] = {'a', 0, 'b', 0x7f};
  EXPECT_EQ(printable_request_copy(mixed, sizeof mixed), "a\\x00b\\x7f");
}

}  // namespace
