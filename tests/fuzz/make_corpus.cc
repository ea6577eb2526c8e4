// Writes the seed corpus of every libFuzzer target: small valid inputs of
// each message and record kind, made with the product's own encoders and
// format strings, plus the edge cases the unit tests know. Run it after a
// format changes:
//   make_fuzz_corpus tests/fuzz/corpus
// Every target gets its own folder <dir>/<target>/, emptied first. File
// names say what a seed is; the contents are deterministic.
//
// Some harnesses pick what to parse from the first input byte; the
// selectors below follow those harnesses (see each *_fuzz.cc).
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/rpc_server.h"
#include "em_rest/events/kovaEventSubsystem/subscription_record.h"
#include "em_rest/events/kova_events_main/kova_resource_table.h"
#include "platform/cmd_frame.h"
#include "platform/em_event.h"
#include "platform/event_frame.h"
#include "platform/le_bytes.h"
#include "platform/result_record.h"
#include "redundancy_health/pairmirror/catalogue/digest_file_format.h"
#include "redundancy_health/pairmirror/catalogue/listing_line.h"
#include "redundancy_health/pairmirror/catalogue/replicated_areas.h"
#include "redundancy_health/pairmirror/frame/dispatch.h"
#include "redundancy_health/pairmirror/protocol/cpg_header.h"
#include "redundancy_health/pairmirror/protocol/fault_event.h"
#include "redundancy_health/pairmirror/protocol/testing/peer_message_bytes.h"
#include "redundancy_health/pairmirror/protocol/update_message.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The length comes from the view, so NULs inside a std::string survive. A plain literal passed
// here becomes a view that ends at its first NUL, which is why texts with NULs go through
// with_nuls first.
Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A literal with its embedded NULs, without the terminating one.
template <size_t N>
std::string with_nuls(const char (&s)[N]) {
  // N counts the terminator the compiler appends, so "\0\0" has N = 3 and yields two bytes.
  // Passing the length keeps the string constructor from stopping at the first NUL. In such a
  // literal no octal digit may follow \0 directly, or it becomes part of the escape.
  return std::string(s, N - 1);
}

// The left operand is taken by value and extended, so the caller's own vector stays as it was and
// a temporary is moved rather than copied.
Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The arguments pass through C varargs unchecked, so their types must match the conversions in the
// product's format string exactly.
std::string format(const char *fmt, auto... args) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  // snprintf returns the length it needed, so a result of 512 or more means the text was cut.
  // Aborting keeps a silently truncated seed out of the corpus; the longest text that passes has
  // 511 characters.
  if (n < 0 || size_t(n) >= sizeof buf) std::abort();
  return std::string(buf, size_t(n));
}

// One target's folder: seeds are added by name.
class Target {
 public:
  // Emptying the folder first removes seeds that were renamed or dropped since the last run. It
  // also means that a second Target with the same name would delete what the first one wrote, so
  // each folder needs exactly one Target per run.
  Target(const fs::path &root, const char *name) : dir_(root / name) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void add(const std::string &name, const Bytes &data) {
    // Names must be unique within a target and valid as a single path component: an equal name
    // replaces the earlier seed, and a slash would point into a folder that nobody creates.
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    // A failed open is caught here as well, because writing to a stream that is not open sets its
    // error state.
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (dir_ / name).c_str());
      std::exit(1);
    }
  }
  void add(const std::string &name, std::string_view text) { add(name, bytes_of(text)); }

 private:
  fs::path dir_;
};

// SHA-1 of empty input, used for the chunks whose begin and end offsets are equal. The digest
// below it goes with the 65536-byte chunks.
constexpr const char *kEmptyDigest = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
constexpr const char *kZeroChunkDigest = "1adc95bebe9eea8c112d40cd04ab7a8d75c4f961";

// ---- digest files (fuzz_digest_file checks them against a data file of
// 131,072 bytes modified at 1700000000) ----

std::string digest_header(unsigned long long size, long long mtime) {
  // The parameter types are fixed here so that callers can pass plain ints: both values are
  // widened before they reach the varargs call.
  return format(digest_file::kHeaderFormat, size, mtime);
}
std::string chunk_line(const char *digest, uint32_t begin, uint32_t end) {
  return format(digest_file::kChunkFormat, digest, begin, end);
}

void digest_seeds(const fs::path &root) {
  Target t(root, "fuzz_digest_file");
  // The size is 2 * 65536, so the matching file has two full chunks and then an empty one at
  // 0x20000. The seeds below start from this set and mostly change one thing each.
  const std::string head = digest_header(131072, 1700000000);
  const std::string c0 = chunk_line(kZeroChunkDigest, 0, 0x10000);
  const std::string c1 = chunk_line(kZeroChunkDigest, 0x10000, 0x20000);
  const std::string last = chunk_line(kEmptyDigest, 0x20000, 0x20000);
  t.add("trusted_three_chunks_last_empty", head + c0 + c1 + last);
  t.add("header_only", head);
  t.add("cut_after_first_chunk", head + c0);
  // One byte more than the data file has, with chunk lines that are still right; the next seed
  // does the same with one second of modification time.
  t.add("stale_size", digest_header(131073, 1700000000) + c0 + c1 + last);
  t.add("stale_mtime", digest_header(131072, 1700000001) + c0 + c1 + last);
  // The range 0 to 0x10001 is 65537 bytes long, one over the chunk limit.
  t.add("chunk_over_65536", head + chunk_line(kZeroChunkDigest, 0, 0x10001));
  // The second chunk starts at 0x10001, so the byte at 0x10000 belongs to no chunk.
  t.add("gap_between_chunks", head + c0 + chunk_line(kZeroChunkDigest, 0x10001, 0x20000));
  t.add("line_after_last_chunk", head + c0 + c1 + last + last);
  t.add("uppercase_digest",
        head + c0 + c1 + chunk_line("DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", 0x20000, 0x20000));
  // Lines the canonical parser leaves to sscanf: short offsets, tabs.
  t.add("short_offsets", head + std::string(kZeroChunkDigest) + " 0 10000\n" + kZeroChunkDigest +
                             "\t10000\t20000\n" + kEmptyDigest + " 20000 20000\n");
  // The chunk format ends in a line feed, so dropping the last character removes just that and
  // leaves the digest and offsets whole.
  t.add("no_final_line_feed", head + c0 + c1 + last.substr(0, last.size() - 1));
  t.add("bad_header", "Digest-V2 131072 1700000000\n" + c0);
  t.add("negative_mtime", digest_header(131072, -1) + c0);
}

// ---- subscriptions (kova_events) ----

subscription_record sample_record(int64_t id, const char *headers) {
  // Zeroing the record first makes the unused event types and the tails of the text fields the
  // same in every run.
  subscription_record r{};
  r.id = id;
  copy_bounded_text(r.created, "2026-01-02T03:04:05Z", sizeof r.created);
  // The remainder keeps the last part of the host number between 0 and 249, whatever the id.
  copy_bounded_text(r.destination, format("https://192.0.2.%d:8443/events", int(id % 250)).c_str(),
                    sizeof r.destination);
  // The remainder runs from 0 to KOVA_MAX_EVENT_TYPES, so consecutive ids cover different list
  // lengths without overrunning the array. With a maximum of 7, id 5 gets the five types 0, 1, 2,
  // 3, 4 and id 6 gets a sixth entry, 0 again.
  r.event_type_count = int32_t(id % (KOVA_MAX_EVENT_TYPES + 1));
  for (int i = 0; i < r.event_type_count; ++i) r.event_types[i] = i % 5;
  copy_bounded_text(r.http_headers, headers, sizeof r.http_headers);
  r.retry_attempts = 3;
  r.retry_interval = 30;
  r.max_queued_events = 100;
  r.max_event_age = 60;
  return r;
}

Bytes record_bytes(const subscription_record &r) {
  // The encoder gets only a pointer, so the buffer must already have the full record size.
  Bytes b(SUBSCRIPTION_RECORD_SIZE);
  encode_subscription_record(r, b.data());
  return b;
}

// The count in the header and the number of records written are separate arguments, so a seed can
// claim more or fewer records than it holds. Records get the ids 1, 2, 3 and so on; those with an
// even id carry a header text and the others an empty one.
Bytes item_bytes(int32_t count, int64_t next_id, int records) {
  Bytes b(SUBSCRIPTION_FILE_HEADER_SIZE);
  encode_subscription_file_header(count, next_id, b.data());
  for (int i = 0; i < records; ++i)
    b = cat(b, record_bytes(sample_record(i + 1, i % 2 ? "{\"X-Auth\":\"token\"}" : "")));
  return b;
}

void subscription_item_seeds(const fs::path &root) {
  Target t(root, "fuzz_kova_subscription_item");
  t.add("empty_item", item_bytes(0, 1, 0));
  t.add("one_record", item_bytes(1, 2, 1));
  // The ids run from 1 to the maximum of six, so the next free id in the header is 7.
  t.add("six_records",
        item_bytes(EM_MAX_KOVA_EVENT_SUBSCRIPTIONS, 7, EM_MAX_KOVA_EVENT_SUBSCRIPTIONS));
  // The header claims one subscription more than the maximum while a single record follows, so
  // both the count and the length are wrong.
  t.add("count_seven", item_bytes(EM_MAX_KOVA_EVENT_SUBSCRIPTIONS + 1, 8, 1));
  t.add("count_negative", item_bytes(-1, 1, 0));
  Bytes cut = item_bytes(2, 3, 2);
  cut.pop_back();  // the last byte of the second record
  t.add("second_record_cut", cut);
  // This item is put together by hand because copy_bounded_text, used by sample_record, is not the
  // way to get a text field without a terminator.
  Bytes item(SUBSCRIPTION_FILE_HEADER_SIZE);
  encode_subscription_file_header(1, 6, item.data());
  Bytes rec = record_bytes(sample_record(5, ""));
  // Filling both text fields to their last byte leaves no NUL in either. The offsets are those of
  // the struct in memory but are applied to encoded bytes, so this holds only while the encoded
  // record places these two fields where the struct does.
  std::memset(rec.data() + offsetof(subscription_record, destination), 'd', KOVA_DESTINATION_SIZE);
  std::memset(rec.data() + offsetof(subscription_record, http_headers), 'h',
              KOVA_HTTP_HEADERS_SIZE);
  t.add("unterminated_texts", cat(item, rec));
}

// Header texts of a subscription: every member type the session knows.
const std::vector<std::pair<std::string, std::string>> &header_texts() {
  // Built once and shared by the http header seeds and the create command seeds, so an entry added
  // here lands in both corpora. The first member becomes part of a file name and must be fit for
  // one. In the raw strings an escape such as \r stays a backslash and a letter, so the control
  // character appears only after JSON decoding.
  static const std::vector<std::pair<std::string, std::string>> texts = {
      {"string", R"({"X-Auth-Token":"abc123"})"},
      {"integer", R"({"X-Retry":5,"X-Big":-9223372036854775808})"},
      {"boolean", R"({"X-Debug":true,"X-Trace":false})"},
      {"double", R"({"X-Ratio":1.5})"},
      {"nested", R"({"X-Obj":{"a":1},"X-Arr":[1,"b"],"X-Null":null,"X-Ok":"v"})"},
      {"tab_in_value", "{\"X-Tab\":\"a\\tb\"}"},
      {"crlf_in_value", R"({"X-Bad":"a\r\nInjected: 1"})"},
      {"nul_in_value", R"({"X-Nul":"a\u0000b"})"},
      {"bad_name", R"({"X Bad:":"v","":"empty","Good":"v"})"},
      {"unicode", R"({"X-Name":"caf\u00e9 \ud83d\ude00"})"},
      {"not_object", R"(["X-Auth","v"])"},
      {"not_json", "{X-Auth: v}"},
      {"empty", ""},
  };
  return texts;
}

void http_header_seeds(const fs::path &root) {
  // These texts are stored bare, without a record or command around them, and so without a
  // terminating NUL.
  Target t(root, "fuzz_http_headers");
  for (const auto &[name, text] : header_texts()) t.add(name, text);
  // The longest stored text: 1023 characters, one member.
  std::string longest =
      "{\"X-Long\":\"" + std::string(KOVA_HTTP_HEADERS_SIZE - 1 - 13, 'v') + "\"}";
  // The 13 characters subtracted are the 11 of {"X-Long":" and the closing quote and brace. With a
  // 1024-byte field that leaves 1010 letters, 1023 characters in all, and one byte for the NUL.
  t.add("longest_value", longest);
  std::string long_name = "{\"" + std::string(KOVA_HTTP_HEADERS_SIZE - 1 - 6, 'n') + "\":1}";
  // Here the frame around the name takes 6 characters, {" before it and ":1} after it, which
  // leaves 1017 letters for the same total of 1023.
  t.add("longest_name", long_name);
}

Bytes create_request(const char *destination, int32_t types, const std::string &headers,
                     int32_t max_queued) {
  subscription_create_request req{};
  copy_bounded_text(req.destination, destination, sizeof req.destination);
  // The count is stored as given, even beyond the array, so that a request can claim eight types.
  req.event_type_count = types;
  // The loop is bounded by the array and not by the count, so a count of 8 writes nothing out of
  // bounds and the slots behind a smaller count are filled too.
  for (int i = 0; i < KOVA_MAX_EVENT_TYPES; ++i) req.event_types[i] = i % 5;
  copy_bounded_text(req.http_headers, headers.c_str(), sizeof req.http_headers);
  req.retry_attempts = 3;
  req.retry_interval = 30;
  req.max_queued_events = max_queued;
  req.max_event_age = 60;
  Bytes b(SUBSCRIPTION_CREATE_REQUEST_SIZE);
  encode_subscription_create_request(req, b.data());
  return b;
}

// An update carries an id and no event types, unlike a create request. The destination is an IPv6
// literal, a form that the other requests do not use.
Bytes update_request(int64_t id, const std::string &headers) {
  subscription_update_request req{};
  req.id = id;
  copy_bounded_text(req.destination, "https://[fe80::1]/events", sizeof req.destination);
  copy_bounded_text(req.http_headers, headers.c_str(), sizeof req.http_headers);
  req.retry_attempts = 1;
  req.retry_interval = 5;
  req.max_queued_events = 1;
  req.max_event_age = 1;
  Bytes b(SUBSCRIPTION_UPDATE_REQUEST_SIZE);
  encode_subscription_update_request(req, b.data());
  return b;
}

Bytes id_request(int64_t id) {
  Bytes b(SUBSCRIPTION_ID_REQUEST_SIZE);
  encode_subscription_id(id, b.data());
  return b;
}

// fuzz_kova_command: the first byte is the command code (taken modulo 8).
void kova_command_seeds(const fs::path &root) {
  Target t(root, "fuzz_kova_command");
  // Puts the selector byte in front of the payload. An empty payload leaves a seed of one byte.
  auto cmd = [](uint8_t code, const Bytes &payload) { return cat(Bytes{code}, payload); };
  t.add("create", cmd(KOVA_RPC_CREATE, create_request("https://192.0.2.1/events", 2, "", 10)));
  for (const auto &[name, text] : header_texts())
    t.add("create_headers_" + name, cmd(KOVA_RPC_CREATE, create_request("https://h/", 1, text, 1)));
  // Seven is the full list and eight, in the next seed, is one more than the array has slots.
  t.add("create_all_types", cmd(KOVA_RPC_CREATE, create_request("https://h/", 7, "", 1)));
  t.add("create_eight_types", cmd(KOVA_RPC_CREATE, create_request("https://h/", 8, "", 1)));
  t.add("create_zero_queue", cmd(KOVA_RPC_CREATE, create_request("https://h/", 0, "", 0)));
  Bytes short_create = create_request("https://h/", 1, "", 1);
  // One byte below SUBSCRIPTION_CREATE_REQUEST_SIZE, with all other bytes valid, so only the
  // length check can tell it from a good request.
  short_create.pop_back();
  t.add("create_short", cmd(KOVA_RPC_CREATE, short_create));
  t.add("get", cmd(KOVA_RPC_GET, id_request(1)));
  t.add("get_all", cmd(KOVA_RPC_GET_ALL, {}));
  t.add("get_all_with_payload", cmd(KOVA_RPC_GET_ALL, id_request(3)));
  t.add("delete", cmd(KOVA_RPC_DELETE, id_request(INT64_MAX)));
  t.add("update", cmd(KOVA_RPC_UPDATE, update_request(2, R"({"X-Auth":"t"})")));
  t.add("update_bad_header", cmd(KOVA_RPC_UPDATE, update_request(2, R"({"X-Bad":"a\nb"})")));
  // Covers the codes after the last known one. The loop stops at 8 because the harness reduces the
  // byte modulo 8, so 8 would be code 0 again. This relies on KOVA_RPC_UPDATE being the highest
  // command code.
  for (uint8_t code = KOVA_RPC_UPDATE + 1; code < 8; ++code)
    t.add(format("unknown_code_%u", code), cmd(code, id_request(1)));
}

// ---- em_event records and the event bus ----

std::string origin_json(const kova_resource &row, int n) {
  // Rotates through four shapes by row number: a full path, a path without the /rest/v1 prefix and
  // with a member name at the end, no origin at all, and a bare number. In the first shape the 3
  // follows the row's uri directly, so a uri ending in /Blade/ would give /rest/v1/Blade/3.
  std::string uri(row.uri);
  switch (n % 4) {
    case 0:
      return R"({"OriginOfCondition":"/rest/v1)" + uri + R"(3","Severity":"Critical"})";
    case 1:
      return R"({"OriginOfCondition":")" + uri + R"(/bay-2","EventType":4,"Message":"m"})";
    case 2:
      return R"({"Severity":"Warning","EventType":7,"Data":{"a":[1,2.5,true,null]}})";
    default:
      return R"({"OriginOfCondition":"42"})";
  }
}

// One record per row of the resource table (its three numbers, instance 1),
// with em_event_json members the object library reads.
std::vector<std::pair<std::string, Bytes>> em_event_records() {
  std::vector<std::pair<std::string, Bytes>> out;
  int n = 0;
  // The table is an array of pointers closed by a null pointer; n numbers the rows for the names
  // and for the rotations below.
  for (const kova_resource *const *r = kova_resource_table; *r != nullptr; ++r, ++n) {
    const kova_resource &row = **r;
    // The initialiser is positional: category, code, component type, instance, argument. The
    // argument runs from 0 to 5 and the JSON shape from 0 to 3, so row 5 gets argument 5 with
    // shape 1, and the pairs repeat after 12 rows.
    em_event_header h{row.event_category, row.event_code, row.component_type, 1, n % 6};
    // The row number keeps names apart even where two rows share all three numbers. The numbers
    // stand in the order component type, category, code, which differs from the header's order.
    std::string name =
        format("row%03d_%d_%d_%d", n, row.component_type, row.event_category, row.event_code);
    std::string rec = em_event_build(h, origin_json(row, n));
    out.emplace_back(name, bytes_of(rec));
  }
  // The instance is 0 here, where the table rows use 1.
  const em_event_header plain{1, 1, 2, 0, 0};
  out.emplace_back("no_instance", bytes_of(em_event_build(plain, "{}")));
  out.emplace_back("json_not_object", bytes_of(em_event_build(plain, "[1,2]")));
  std::string unterminated = em_event_build(plain, R"({"Severity":"OK"})");
  // A built record ends in a NUL, so this removes the terminator and leaves the JSON text
  // complete.
  unterminated.pop_back();
  out.emplace_back("json_unterminated", bytes_of(unterminated));
  // Keeps the numeric fields alone, without even an empty JSON text; the seed after it is one byte
  // shorter and cuts into the last number.
  out.emplace_back("header_only",
                   bytes_of(em_event_build(plain, "").substr(0, kEmEventJsonOffset)));
  out.emplace_back("header_short",
                   bytes_of(em_event_build(plain, "").substr(0, kEmEventJsonOffset - 1)));
  return out;
}

void em_event_seeds(const fs::path &root) {
  Target t(root, "fuzz_em_event");
  for (const auto &[name, rec] : em_event_records()) t.add(name, rec);
}

// A datagram on the event bus: code, then the record.
Bytes datagram(uint32_t code, const Bytes &record) {
  // The code goes through the product's frame encoder, so its byte order on the wire is not
  // repeated here.
  const event_frame_header h = event_frame_encode(code);
  return cat(Bytes(h.code, h.code + sizeof h.code), record);
}

// Shared by the frame and the format tool targets, so both see the same datagrams.
std::vector<std::pair<std::string, Bytes>> bus_datagrams() {
  // The encoder returns its own container type; it is copied into Bytes so that it can be cut and
  // joined like the other records.
  const auto fault = fault_event_wire::encode(2, REPL_STATUS_FAULT);
  const Bytes fault_rec(fault.begin(), fault.end());
  const em_event_header h{7, 200, 231, 1, 2};
  // Bytes(8, 1) uses parentheses on purpose: it is eight bytes of value 1, whereas braces would
  // give the two bytes 8 and 1. Eight bytes are too few for the five numbers of an em_event
  // header.
  return {
      {"fault_event", datagram(kReplicationFaultEventCode, fault_rec)},
      {"fault_event_short",
       datagram(kReplicationFaultEventCode, Bytes(fault_rec.begin(), fault_rec.end() - 1))},
      {"em_event",
       datagram(0x40000001, bytes_of(em_event_build(h, R"({"OriginOfCondition":"7"})")))},
      {"em_event_short", datagram(0x40000001, Bytes(8, 1))},
      {"empty_record", datagram(0x01000000, {})},
      {"raw_bytes", datagram(0x12345678, Bytes{0, 1, 0x7f, 0x80, 0xff, '\\', 'x'})},
  };
}

void bus_seeds(const fs::path &root) {
  Target frame(root, "fuzz_event_frame");
  Target format_tool(root, "fuzz_em_event_format");
  for (const auto &[name, d] : bus_datagrams()) {
    frame.add(name, d);
    format_tool.add(name, d);
  }
  // Three bytes cannot hold the 32-bit event code. Only the frame target gets this seed.
  frame.add("too_short", Bytes{1, 2, 3});
}

void json_seeds(const fs::path &root) {
  Target t(root, "fuzz_kova_json");
  // The two origins around the maximum are INT64_MAX and the number after it, so the second is all
  // digits and still does not fit a signed 64-bit id.
  const std::pair<const char *, const char *> texts[] = {
      {"origin_subscription", R"({"OriginOfCondition":"12"})"},
      {"origin_max", R"({"OriginOfCondition":"9223372036854775807"})"},
      {"origin_over_max", R"({"OriginOfCondition":"9223372036854775808"})"},
      {"origin_uri", R"({"OriginOfCondition":"/rest/v1/Blade/3","Severity":"OK"})"},
      {"origin_not_string", R"({"OriginOfCondition":12})"},
      {"identifier", "42"},
      {"identifier_signed", "-1"},
      {"members", R"( {"a":1,"b":-2.5e10,"c":true,"d":null,"e":[{},[]],"f":"\u00e9\"\\"} )"},
      {"trailing_text", R"({"a":1} x)"},
      {"deep", "[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]"},
      {"unterminated", R"({"a":)"},
  };
  for (const auto &[name, text] : texts) t.add(name, std::string_view(text));
}

void event_text_seeds(const fs::path &root) {
  Target t(root, "fuzz_kova_event_text");
  // In the raw strings the backslashes reach the seed unchanged, so escaped slashes and quotes are
  // there to be parsed. The last text is an ordinary literal and yields three bytes: a quote, a
  // slash and a quote.
  const std::pair<const char *, const char *> texts[] = {
      {"event", R"({"EventId":"9-1","EventType":1,"OriginOfCondition":"/rest/v1/Blade/3"})"},
      {"escapes", R"({"a":"x\/y\\/z \"q\" \u0001 \u00e9","b":"a: b, {c} [d]"})"},
      {"containers", R"({"o":{},"a":[],"n":{"x":[1,-2.5e-3,{"y":[[],{}]}]},"z":null,"t":true})"},
      {"scalar", "\"/\""},
  };
  for (const auto &[name, text] : texts) t.add(name, std::string_view(text));
}

// ---- command sockets ----

Bytes frame(uint32_t magic, uint32_t word1, uint32_t length, const Bytes &payload) {
  // The length field is whatever the caller claims and is not taken from the payload. That lets
  // the seeds below announce more or fewer bytes than they carry.
  uint8_t h[cmd_frame::kHeaderSize];
  cmd_frame::encode({magic, word1, length}, h);
  return cat(Bytes(h, h + sizeof h), payload);
}

void cmd_frame_seeds(const fs::path &root) {
  Target t(root, "fuzz_cmd_frame");
  using namespace cmd_frame;
  // Two NULs are an empty source and an empty destination, which is the sync form of an update
  // request.
  const Bytes sync{0, 0};
  t.add("request_update", frame(kRequestMagic, CMD_UPDATE_REQUEST, 2, sync));
  t.add("request_empty", frame(kRequestMagic, CMD_DIAG, 0, {}));
  t.add("reply_record", frame(kReplyMagic, 0, 4, Bytes{1, 2, 3, 4}));
  // Status codes can be negative, so the value is cast to the unsigned word that the header
  // carries.
  t.add("reply_status_too_large", frame(kReplyMagic, uint32_t(kStatusTooLarge), 0, {}));
  // Only the header is written, which tests the limit without a seed of kMaxPayload bytes. The
  // next one announces one byte more than is allowed.
  t.add("request_max_length_header", frame(kRequestMagic, 1, kMaxPayload, {}));
  t.add("request_over_max_header", frame(kRequestMagic, 1, kMaxPayload + 1, {}));
  // The length says 1 and two bytes follow, so the second lies outside the frame.
  t.add("request_trailing_bytes", frame(kRequestMagic, 1, 1, Bytes{'x', 'y'}));
  t.add("bad_magic", frame(kRequestMagic + 1, 0, 0, {}));
  Bytes short_header = frame(kRequestMagic, 0, 0, {});
  // With an empty payload the last byte belongs to the header, which ends up one byte short.
  short_header.pop_back();
  t.add("header_short", short_header);
}

Bytes result_bytes(uint32_t flags, const char *reason, uint32_t peer_present) {
  result_record r;
  // A null format stands for a record without a reason. A given reason goes through "%s", so a
  // percent sign in it is plain text and not a conversion.
  if (reason == nullptr)
    storage_cfg_set_result(&r, flags, nullptr);
  else
    storage_cfg_set_result(&r, flags, "%s", reason);
  // Must come after storage_cfg_set_result, which writes the whole record and leaves this field
  // zero. The letter is stored as a 32-bit number.
  r.peer_present = peer_present;
  Bytes b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);  // the record is its own byte layout
  return b;
}

void result_record_seeds(const fs::path &root) {
  Target t(root, "fuzz_result_record_text");
  t.add("success", result_bytes(0, nullptr, 0));
  t.add("success_peer_yes", result_bytes(0, nullptr, 'Y'));
  t.add("sync_error_peer_no", result_bytes(RESULT_SYNC_ERROR, "Peer not present", 'N'));
  t.add("expected_refusal", result_bytes(RESULT_LOCAL_ERROR | RESULT_EXPECTED, "bad path", 0));
  // One character less than the field, so the reason fills it and still has its NUL.
  t.add("file_error_longest_reason",
        result_bytes(RESULT_FILE_ERROR, std::string(kResultReasonSize - 1, 'r').c_str(), 'Y'));
  t.add("reason_unprintable", result_bytes(RESULT_LOCAL_ERROR, "tab\there \x01 \"q\" \xc3\xa9", 0));
  Bytes unterminated = result_bytes(RESULT_LOCAL_ERROR, "x", 0);
  // Overwrites the whole field, terminator included. The struct offset is valid here because
  // result_bytes copies the struct as it lies in memory.
  std::memset(unterminated.data() + offsetof(result_record, reason), 'z', kResultReasonSize);
  t.add("reason_unterminated", unterminated);
}

// ---- pairmirror ----

// Update requests (SRC\0DST\0) of the command socket and of LISTING_REQ.
const std::vector<std::pair<std::string, std::string>> &update_requests() {
  // Every entry needs with_nuls; as an ordinary string, the sync request would be empty. The last
  // entry lacks the NUL after its second path. cpg_message_seeds takes the first entry by index as
  // its listing request, so the copy request has to stay in front.
  static const std::vector<std::pair<std::string, std::string>> requests = {
      {"copy", with_nuls("/mnt/part.persistent/a/f.json\0/mnt/part.persistent/b/f.json\0")},
      {"delete", with_nuls("\0/mnt/part.persistent/b/f.json\0")},
      {"sync", with_nuls("\0\0")},
      {"one_nul", with_nuls("src\0dst")},
  };
  return requests;
}

// fuzz_diag_command: the first byte selects 0 update request, 1 diagnostic
// command, 2 any other message type.
void diag_command_seeds(const fs::path &root) {
  Target t(root, "fuzz_diag_command");
  // The command codes double as the harness's selector bytes, which works as long as they equal 0
  // and 1.
  const uint8_t kUpdate = CMD_UPDATE_REQUEST, kDiag = CMD_DIAG, kOther = 2;
  for (const auto &[name, req] : update_requests())
    t.add("update_" + name, cat(Bytes{kUpdate}, bytes_of(req)));
  // Next to the accepted forms the list has keys with an empty value, keys without an equals sign,
  // a value on a command that takes none, and an unknown key.
  const char *commands[] = {
      "exit",
      "sync",
      "cpg-send-fail",
      "cpg-send-nofail",
      "statemachine-stuck",
      "statemachine-notstuck",
      "log-size=4096",
      "log-size=0",
      "log-size=",
      "log-size",
      "fail-scan=/run/x",
      "fail-read=dir/f",
      "fail-write=f",
      "fail-rename=",
      "fail-none",
      "flight-rec=dump",
      "flight-rec=pause",
      "flight-rec=resume",
      "flight-rec=3",
      "flight-rec",
      "stats=dump",
      "stats=reset",
      "stats",
      "unknown=1",
      "exit=now",
  };
  for (const char *c : commands) {
    std::string name = std::string("diag_") + c;
    // A slash in the name would be read as a folder. Since three characters map to one, two
    // commands must still differ after the change: "log-size=" becomes diag_log_size_ and
    // "log-size" becomes diag_log_size.
    for (char &ch : name)
      if (ch == '=' || ch == '/' || ch == '-') ch = '_';
    t.add(name, cat(Bytes{kDiag}, bytes_of(c)));
  }
  t.add("diag_nul_inside", cat(Bytes{kDiag}, bytes_of(with_nuls("stats=dump\0exit"))));
  // The prefix has 10 characters, so the whole command is 160 characters long.
  t.add("fail_scan_long_path", cat(Bytes{kDiag}, bytes_of("fail-scan=" + std::string(150, 'p'))));
  t.add("other_type", Bytes{kOther, 'x'});
}

Bytes cpg_message(uint32_t command, const Bytes &payload) {
  // The last two arguments are the exchange id, 7, and the sequence id, 3.
  cpg_header h = peer_bytes::header(command, SEND_PEER_IDS, 7, 3);
  // Flags 0 with no reason makes the embedded result a success record.
  storage_cfg_set_result(&h.result, 0, nullptr);
  return peer_bytes::cpg_message(h, payload);
}

std::string listing_line_text(char letter, const char *digest, uint32_t begin, uint32_t end,
                              char permission, const char *path) {
  // Nothing is checked here, so unknown letters, empty paths and paths that climb upwards can be
  // written as well.
  return format(listing_line::kFormat, letter, digest, begin, end, permission, path);
}

// A listing: every line followed by one NUL.
Bytes listing(const std::vector<std::string> &lines) {
  // Each line ends in its own NUL, the last one included; the unterminated seed depends on that.
  Bytes b;
  for (const auto &l : lines) {
    b = cat(b, bytes_of(l));
    b.push_back(0);
  }
  return b;
}

Bytes update_message(uint32_t type, uint32_t area, uint32_t size, uint32_t begin, uint32_t end,
                     const std::string &path, const Bytes &data) {
  // The fields are, in order, type, data_valid, area, is_private, file size, begin and end.
  // data_valid is 1 even for messages without data, and end minus begin need not match the data's
  // length.
  return peer_bytes::update_message({type, 1, area, 0, size, begin, end}, path, data);
}

// fuzz_cpg_message: the first byte selects 0 CPG message, 1 listing,
// 2 update request, 3 update message.
void cpg_message_seeds(const fs::path &root) {
  Target t(root, "fuzz_cpg_message");
  // The second and third lines describe one path: a full 65536-byte chunk and then an empty one at
  // its end. The blank in that path shows that a path runs to the end of its line and not to the
  // next blank.
  const std::vector<std::string> lines = {
      listing_line_text('A', kEmptyDigest, 0, 0, listing_line::kSharedLetter, "a.json"),
      listing_line_text('Q', kZeroChunkDigest, 0, 0x10000, listing_line::kPrivateLetter, "dir/b c"),
      listing_line_text('P', kEmptyDigest, 0x10000, 0x10000, listing_line::kSharedLetter,
                        "dir/b c"),
      listing_line_text('V', kEmptyDigest, 0, 0, listing_line::kSharedLetter, "v/x"),
  };
  const Bytes list = listing(lines);
  const Bytes request = bytes_of(update_requests()[0].second);
  // The range 0 to 3 covers the whole three-byte file, so the same message serves again as
  // update_whole_file.
  const Bytes update = update_message(PUSH_REQ, 2, 3, 0, 3, "dir/f", Bytes{1, 2, 3});
  // The last entry uses the first command number after the known ones.
  const std::pair<uint32_t, Bytes> messages[] = {
      {MSG_LOCK_REQ, {}},         {MSG_LOCK_REL, {}},       {MSG_LISTING_REQ, request},
      {MSG_LISTING_ACK, list},    {MSG_UPDATE_REQ, update}, {MSG_UPDATE_ACK, update},
      {kLastWireCommand + 1, {}},
  };
  for (const auto &[command, payload] : messages)
    t.add(format("message_%u", command), cat(Bytes{0}, cpg_message(command, payload)));
  Bytes short_header = cpg_message(MSG_LOCK_REQ, {});
  // The payload is empty, so this cuts the header itself.
  short_header.pop_back();
  t.add("message_short", cat(Bytes{0}, short_header));

  t.add("listing", cat(Bytes{1}, list));
  // The selector byte alone stands for a listing of zero bytes.
  t.add("listing_empty", Bytes{1});
  // Four bad lines in one listing: an unknown letter, a line too short for its fields, a path that
  // leaves its area, and an empty path.
  t.add("listing_bad_lines",
        cat(Bytes{1}, listing({listing_line_text('Z', kEmptyDigest, 0, 0, 'G', "x"), "A short",
                               listing_line_text('A', kEmptyDigest, 0, 0, 'G', "../up"),
                               listing_line_text('A', kEmptyDigest, 0, 0, 'G', "")})));
  Bytes unterminated = list;
  // Removes the NUL after the last line; the lines before it stay complete.
  unterminated.pop_back();
  t.add("listing_unterminated", cat(Bytes{1}, unterminated));

  for (const auto &[name, req] : update_requests())
    t.add("request_" + name, cat(Bytes{2}, bytes_of(req)));
  // Paths checked against the harness's tree: area 0 holds "dir" and a
  // link "link" to it.
  const std::string area0 = kAreaRoots[0], area3 = kAreaRoots[3];
  // The terminators are appended as the character '\0', because a "\0" literal would append
  // nothing. File names are joined straight to the area roots, so each root must end in a slash.
  // The last request names the bare root as its destination.
  const std::pair<const char *, std::string> area_requests[] = {
      {"request_in_area", area0 + "dir/f" + '\0' + area3 + "x" + '\0'},
      {"request_through_link", area0 + "dir/f" + '\0' + area0 + "link/f" + '\0'},
      {"request_dotdot", area0 + "dir/../f" + '\0' + area0 + '\0'},
  };
  for (const auto &[name, req] : area_requests) t.add(name, cat(Bytes{2}, bytes_of(req)));
  t.add("request_unprintable", cat(Bytes{2}, Bytes{'a', 0x01, 0xff, 0, 'b', 0}));

  // Relies on the update types being consecutive from PULL_REQ to PUSH_DEL_ACK. The type modulo 4
  // spreads the messages over the areas 0 to 3, and the range is the second chunk of a two-chunk
  // file.
  for (uint32_t type = PULL_REQ; type <= PUSH_DEL_ACK; ++type)
    t.add(format("update_type_%u", type),
          cat(Bytes{3}, update_message(type, type % 4, 131072, 0x10000, 0x20000, "d/f", {})));
  t.add("update_whole_file", cat(Bytes{3}, update));
  // The range is 65537 bytes long but lies inside the 131072-byte file, so only the chunk limit is
  // exceeded.
  t.add("update_chunk_65537", cat(Bytes{3}, update_message(0, 0, 0x20000, 0, 0x10001, "f", {})));
  // The areas used elsewhere are numbered 0 to 3, so 4 is the first number past them.
  t.add("update_area_4", cat(Bytes{3}, update_message(0, 4, 1, 0, 1, "f", {})));
  t.add("update_absolute_path", cat(Bytes{3}, update_message(0, 0, 1, 0, 1, "/etc/f", {})));
  t.add("update_dotdot_path", cat(Bytes{3}, update_message(0, 0, 1, 0, 1, "a/../b", {})));
  Bytes no_nul = update_message(0, 0, 1, 0, 1, "f", {});
  // Without data the message ends with the path's NUL, and that is the byte removed.
  no_nul.pop_back();
  t.add("update_path_unterminated", cat(Bytes{3}, no_nul));
}

}  // namespace

int main(int argc, char **argv) {
  // A usage error returns 2, while a seed that cannot be written ends the program with 1.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const fs::path root(argv[1]);
  // Each function opens its own folders and shares only constant data with the others, so the
  // order of these calls does not matter. Folders under the root that belong to no target here are
  // left alone.
  digest_seeds(root);
  subscription_item_seeds(root);
  http_header_seeds(root);
  kova_command_seeds(root);
  em_event_seeds(root);
  bus_seeds(root);
  json_seeds(root);
  event_text_seeds(root);
  cmd_frame_seeds(root);
  result_record_seeds(root);
  diag_command_seeds(root);
  cpg_message_seeds(root);
  return 0;
}
