/*
 * Turns a command line into one operation on the event bus. em_event_main picks the subcommand,
 * and run_send or run_listen feeds its "--opt value" pairs through parse_pairs into an options
 * struct before it touches the bus. Sending builds a record from the fields or takes the bytes of
 * a file, checks the size and sends it; listening registers a receiver and loops until the count,
 * the deadline or an error ends it. Both directions print through describe_event, so a sent event
 * and a received one read alike.
 */
#include "tools/em-event/em_event_cli.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/em_event.h"
#include "platform/event_bus.h"
#include "tools/em-event/event_format.h"

namespace em_event_tool {
namespace {

// The top byte 0x40 is the class that describe_event tries to decode as an em_event, so a plain
// send prints its fields.
constexpr uint32_t kDefaultSendCode = 0x40000101;
constexpr uint32_t kDefaultMask = 0xFF000000;

constexpr const char *kUsage =
    "usage: em-event send [--code 0xHEX] [--category N] [--code-in-cat N] [--component N]\n"
    "                     [--instance N] [--argument N] [--json TEXT]\n"
    "       em-event send [--code 0xHEX] --raw-file FILE\n"
    "       em-event listen [--mask 0xHEX] [--count N] [--timeout S] [--name NAME]\n";

// Returns the exit status so that callers can write `return usage(...)`. Callers pass no reason
// when parse_pairs has already printed one.
int usage(const char *why = nullptr) {
  if (why) std::fprintf(stderr, "em-event: %s\n", why);
  std::fputs(kUsage, stderr);
  return 2;
}

// A whole-string number in [lo, hi]; decimal, or hex with 0x.
template <typename T>
std::optional<T> parse_number(const char *text, long long lo, long long hi) {
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would reject
  // a good number.
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(text, &end, 0);
  // `end == text` catches text without digits and `*end` catches trailing characters, as in "12x".
  // 0x1FFFFFFFF fits in a long long, so for a 32-bit option it is `hi` that turns it away.
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return std::nullopt;
  // The cast keeps the value because callers pass bounds that fit in T.
  return T(v);
}

struct SendOptions {
  uint32_t code = kDefaultSendCode;
  em_event_header header{};
  std::string json = "{}";
  // Set by --json and by the header options but not by --code, which may therefore go together
  // with --raw-file.
  bool has_fields = false;
  std::string raw_file;
};

struct ListenOptions {
  uint32_t mask = kDefaultMask;
  long count = 0;  // 0: no limit
  // Negative means no deadline. 0 is a real time-out that has passed by the first check.
  long timeout_s = -1;
  std::string name = "em-event";
};

// Parses "--opt value" pairs; `on_option` returns false for an unknown
// option or a bad value (after printing why).
template <typename F>
bool parse_pairs(int argc, char **argv, F on_option) {
  // Steps over option and value together, so a value that itself begins with "--" is still taken
  // as a value. With no arguments the loop does not run and the defaults stand: a bare `send`
  // sends an em_event with zero fields and "{}".
  for (int i = 0; i < argc; i += 2) {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "em-event: %s needs a value\n", argv[i]);
      return false;
    }
    if (!on_option(std::string_view(argv[i]), argv[i + 1])) return false;
  }
  return true;
}

// Returns false so that an option handler can report and reject in one statement. The precision in
// %.*s is needed because a string_view carries a length rather than a promise of a closing NUL.
bool bad_value(std::string_view opt, const char *value) {
  std::fprintf(stderr, "em-event: bad value for %.*s: %s\n", int(opt.size()), opt.data(), value);
  return false;
}

int run_send(int argc, char **argv) {
  SendOptions o;
  bool ok = parse_pairs(argc, argv, [&](std::string_view opt, const char *v) {
    if (opt == "--code") {
      auto n = parse_number<uint32_t>(v, 0, UINT32_MAX);
      if (!n) return bad_value(opt, v);
      o.code = *n;
      return true;
    }
    if (opt == "--raw-file") {
      o.raw_file = v;
      return true;
    }
    if (opt == "--json") {
      o.json = v;
      o.has_fields = true;
      return true;
    }
    // The header options differ only in their target, so the name selects a pointer and one range
    // check serves them. --code-in-cat sets the code inside the record, while --code sets the
    // event code the record is sent under. --word12 is a second spelling of --instance.
    int32_t *field = opt == "--category"                        ? &o.header.category
                     : opt == "--code-in-cat"                   ? &o.header.code
                     : opt == "--component"                     ? &o.header.component_type
                     : opt == "--instance" || opt == "--word12" ? &o.header.instance
                     : opt == "--argument"                      ? &o.header.argument
                                                                : nullptr;
    if (!field) {
      std::fprintf(stderr, "em-event: unknown option %.*s\n", int(opt.size()), opt.data());
      return false;
    }
    auto n = parse_number<int32_t>(v, INT32_MIN, INT32_MAX);
    if (!n) return bad_value(opt, v);
    *field = *n;
    o.has_fields = true;
    return true;
  });
  if (!ok) return usage();
  // Checked after parsing, so the order of the options on the command line does not matter.
  if (!o.raw_file.empty() && o.has_fields) return usage("--raw-file excludes the em_event fields");

  std::string record;
  if (!o.raw_file.empty()) {
    std::ifstream f(o.raw_file, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "em-event: cannot read %s: %s\n", o.raw_file.c_str(),
                   std::strerror(errno));
      return 1;
    }
    // The bytes go out as they are, without any check of their layout. An empty file gives a
    // record of length 0, which is sent too.
    record.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  } else {
    record = em_event_build(o.header, o.json);
  }
  // run_listen receives into a buffer of this same size, so a record that passes here fits there.
  if (record.size() > kEventMaxRecord) {
    std::fprintf(stderr, "em-event: record of %zu bytes exceeds %zu\n", record.size(),
                 kEventMaxRecord);
    return 1;
  }
  event_ipc_client();
  if (event_send(o.code, record.data(), record.size()) != 0) {
    std::fprintf(stderr, "em-event: event_send 0x%08X failed: %s\n", o.code, std::strerror(errno));
    return 1;
  }
  std::printf("sent %s", describe_event(o.code, record.data(), record.size()).c_str());
  return 0;
}

int run_listen(int argc, char **argv) {
  ListenOptions o;
  bool ok = parse_pairs(argc, argv, [&](std::string_view opt, const char *v) {
    if (opt == "--mask") {
      auto n = parse_number<uint32_t>(v, 0, UINT32_MAX);
      if (!n) return bad_value(opt, v);
      o.mask = *n;
    } else if (opt == "--count") {
      // The lower bound is 1 because 0 stands for "no limit" inside ListenOptions; `--count 0` is
      // bad usage, not an endless listen.
      auto n = parse_number<long>(v, 1, INT32_MAX);
      if (!n) return bad_value(opt, v);
      o.count = *n;
    } else if (opt == "--timeout") {
      // Keeps the wait in milliseconds within an int: the largest value, 2147483 s, is 2147483000
      // ms, just under INT32_MAX.
      auto n = parse_number<long>(v, 0, INT32_MAX / 1000);
      if (!n) return bad_value(opt, v);
      o.timeout_s = *n;
    } else if (opt == "--name") {
      o.name = v;
    } else {
      std::fprintf(stderr, "em-event: unknown option %.*s\n", int(opt.size()), opt.data());
      return false;
    }
    return true;
  });
  if (!ok) return usage();

  // Registration comes before the "# listening" line, so a script that waits for the line sends
  // only once the receiver exists.
  int handle = event_register_receiver(o.mask);
  if (handle == EVENT_HANDLE_BAD) {
    std::fprintf(stderr, "em-event: cannot register a receiver: %s\n", std::strerror(errno));
    return 1;
  }
  event_name_receiver(handle, o.name.c_str());
  // Scripts wait for this line before they send.
  std::printf("# listening mask=0x%08X\n", o.mask);
  // Output to a pipe is normally held in a buffer; without the flush a waiting script would not
  // see the line.
  std::fflush(stdout);

  using clock = std::chrono::steady_clock;
  // One deadline covers the whole run, so arriving events do not extend it. Without --timeout the
  // value is not read.
  const auto deadline = clock::now() + std::chrono::seconds(o.timeout_s < 0 ? 0 : o.timeout_s);
  std::vector<uint8_t> buf(kEventMaxRecord);
  long received = 0;
  int rc = 0;
  while (o.count == 0 || received < o.count) {
    int wait_ms = -1;
    if (o.timeout_s >= 0) {
      // The cast drops fractions, so less than 1 ms left counts as expired and wait_ms is at least
      // 1 whenever a deadline is set.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) {
        // Running out of time is a failure only when a count was asked for; otherwise it is the
        // normal end.
        rc = o.count ? 1 : 0;
        break;
      }
      wait_ms = int(left.count());
    }
    // Set anew on every pass: it goes in as the room in the buffer and comes back as the length of
    // the record.
    size_t len = buf.size();
    uint32_t code = 0;
    if (event_receive(handle, &code, buf.data(), &len, wait_ms) != 0) {
      if (errno == ETIMEDOUT) continue;  // the deadline check above ends the loop
      std::fprintf(stderr, "em-event: event_receive failed: %s\n", std::strerror(errno));
      rc = 1;
      break;
    }
    std::fputs(describe_event(code, buf.data(), len).c_str(), stdout);
    std::fflush(stdout);
    ++received;
  }
  if (rc != 0 && o.count)
    std::fprintf(stderr, "em-event: %ld of %ld events before the time-out\n", received, o.count);
  // The time-out and error paths leave the loop by break rather than return, so that they too
  // reach this close.
  event_close_receiver(handle);
  return rc;
}

}  // namespace

const char *usage_text() {
  return kUsage;
}

int em_event_main(int argc, char **argv) {
  if (argc < 2) return usage();
  std::string_view cmd = argv[1];
  if (cmd == "send") return run_send(argc - 2, argv + 2);
  if (cmd == "listen") return run_listen(argc - 2, argv + 2);
  // Requested help goes to stdout with status 0, whereas usage() writes the same text to stderr
  // and yields 2.
  if (cmd == "-h" || cmd == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return usage("unknown command");
}

}  // namespace em_event_tool
