/*
 * Turns a command line into one request to kova_events and prints the answer. run() has parse()
 * fill an Options, then picks the do_* function for the command, which encodes a fixed-size
 * request, sends it through call() and checks status and payload size before decoding. An update
 * takes two calls, since it first fetches the record to fill in what the user left out. Errors go
 * to stderr and results to stdout, and the exit code tells a refusal by the daemon (1) from a
 * usage, connection or malformed-reply error (2).
 */
#include "tools/kova-subscriptions/kova_subscriptions_cli.h"

#include <json-c/json.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/rpc_server.h"
#include "em_rest/events/kovaEventSubsystem/subscription_commands.h"
#include "platform/cmd_client.h"

namespace kova_subscriptions_tool {
namespace {

constexpr const char *kUsage =
    "usage: kova-subscriptions [--json] [--show-secrets] COMMAND ...\n"
    "  create --destination URL [--event-type N]... [--headers JSON]\n"
    "         [--retry-attempts N] [--retry-interval SECONDS] [--max-queued N]\n"
    "         [--max-age MINUTES]\n"
    "  get ID\n"
    "  list\n"
    "  update ID [--destination URL] [--headers JSON] [--retry-attempts N]\n"
    "         [--retry-interval SECONDS] [--max-queued N] [--max-age MINUTES]\n"
    "  delete ID\n"
    "Exit status: 0 done, 1 the daemon refused or failed, 2 usage or connection error.\n";

// Defaults of a new subscription (docs/kova_events.md).
constexpr int32_t kDefaultRetryAttempts = 3;
// In seconds.
constexpr int32_t kDefaultRetryInterval = 30;
// A count of events.
constexpr int32_t kDefaultMaxQueued = 100;
// In minutes, unlike the retry interval.
constexpr int32_t kDefaultMaxAge = 60;
// Passed to each command call, so a daemon that does not answer holds the tool for about 10
// seconds per call; update makes two.
constexpr int kTimeoutMs = 10000;

// Prints the reason, if there is one, then the whole usage text, and returns the exit code so that
// callers can write `return usage(...)`.
int usage(const char *why = nullptr) {
  if (why) std::fprintf(stderr, "kova-subscriptions: %s\n", why);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// Accepts a decimal number only if the whole text is used and the value lies in lo..hi, both
// included. A null text, which parse() passes when an option is the last argument, counts as no
// number.
std::optional<long long> parse_number(const char *text, long long lo, long long hi) {
  if (text == nullptr) return std::nullopt;
  // strtoll reports overflow only through errno and does not clear it on success, so an old value
  // would make a good number fail.
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  // `end == text` catches text without digits, such as ""; `*end` catches a tail, as in "12x",
  // where end stops at the x.
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

// The parsed command line. An empty optional means "not given", which do_create replaces with a
// default and do_update with the stored value, so a given 0 must stay distinct from an absent
// option.
struct Options {
  bool json = false;
  bool show_secrets = false;
  std::optional<uint32_t> raw_type;  // hidden: send this command code with no payload
  std::string command;
  std::optional<int64_t> id;
  std::optional<std::string> destination, headers;
  std::vector<int32_t> event_types;
  std::optional<int32_t> retry_attempts, retry_interval, max_queued, max_age;
};

// Parses argv into *o; returns an error text or nullptr.
const char *parse(int argc, char **argv, Options *o) {
  // Options and plain words may come in any order; the first plain word is the command and the
  // second the identifier. Each option that takes a value advances i once more to step over it.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    // Parses the value after the current option into *slot. It moves i only on success, and its
    // upper limit of INT32_MAX makes the narrowing cast exact.
    auto int_option = [&](std::optional<int32_t> *slot, long long lo) -> bool {
      auto v = parse_number(next, lo, INT32_MAX);
      if (!v) return false;
      *slot = int32_t(*v);
      ++i;
      return true;
    };
    if (a == "--json") {
      o->json = true;
    } else if (a == "--show-secrets") {
      o->show_secrets = true;
    } else if (a == "--raw-type") {
      auto v = parse_number(next, 0, UINT32_MAX);
      if (!v) return "--raw-type needs a number";
      o->raw_type = uint32_t(*v);
      ++i;
    } else if (a == "--destination") {
      if (!next) return "--destination needs a URL";
      // `>=` keeps one byte for the NUL: a 255-character URL fits the field, one of 256 is refused
      // here instead of being cut later.
      if (std::strlen(next) >= KOVA_DESTINATION_SIZE) return "the destination is longer than 255 characters";
      o->destination = next;
      ++i;
    } else if (a == "--headers") {
      if (!next) return "--headers needs a JSON object text";
      if (std::strlen(next) >= KOVA_HTTP_HEADERS_SIZE) return "the headers are longer than 1023 characters";
      o->headers = next;
      ++i;
    } else if (a == "--event-type") {
      auto v = parse_number(next, INT32_MIN, INT32_MAX);
      if (!v) return "--event-type needs a number";
      // do_create copies this list into the request's array without a bound of its own, so the
      // limit must hold here, before the push.
      if (o->event_types.size() == KOVA_MAX_EVENT_TYPES) return "at most 7 event types";
      o->event_types.push_back(int32_t(*v));
      ++i;
    } else if (a == "--retry-attempts") {
      if (!int_option(&o->retry_attempts, 0)) return "--retry-attempts needs a number of 0 or more";
    } else if (a == "--retry-interval") {
      if (!int_option(&o->retry_interval, 1)) return "--retry-interval needs seconds (1 or more)";
    } else if (a == "--max-queued") {
      if (!int_option(&o->max_queued, 1)) return "--max-queued needs a number of 1 or more";
    } else if (a == "--max-age") {
      if (!int_option(&o->max_age, 0)) return "--max-age needs minutes (0 or more)";
    } else if (!a.empty() && a[0] == '-') {
      return "unknown option";
    } else if (o->command.empty()) {
      o->command = a;
    } else if (!o->id) {
      // Reads argv[i] and not next, because this word is itself the value.
      auto v = parse_number(argv[i], INT64_MIN, INT64_MAX);
      if (!v) return "the subscription identifier must be a number";
      o->id = *v;
    } else {
      return "too many arguments";
    }
  }
  return nullptr;
}

// Sends one command; on a connection error prints it and returns nullopt.
std::optional<cmd_client::Reply> call(uint32_t code, const void *msg, uint32_t size) {
  cmd_client::Reply reply = cmd_client::call(KOVA_EVENTS_CMD_SERVER_ID, code, msg, size, kTimeoutMs);
  // Covers only a failed exchange. A reply with a non-zero status is returned as a normal one, and
  // the caller must check it.
  if (reply.error != cmd_client::CallError::kNone) {
    std::fprintf(stderr, "kova-subscriptions: cannot reach kova_events (command socket %d): %s\n",
                 KOVA_EVENTS_CMD_SERVER_ID, reply.describe().c_str());
    return std::nullopt;
  }
  return reply;
}

// For a daemon that answered with a failure status; returns exit code 1.
int report_status(const char *what, int status) {
  std::fprintf(stderr, "kova-subscriptions: %s failed: %s (status %d)\n", what, status_text(status),
               status);
  return kExitDaemonFailure;
}

// For a reply whose size does not fit the command. It shares exit code 2 with connection errors,
// as the answer cannot be used.
int bad_reply(const char *what) {
  std::fprintf(stderr, "kova-subscriptions: %s: malformed reply from kova_events\n", what);
  return kExitUsage;
}

// Only the destination is required; every other field has a default or may stay empty.
int do_create(const Options &o) {
  if (!o.destination) return usage("create needs --destination");
  // Zero-initialised, so absent headers and unused event type slots go out as zeros.
  subscription_create_request req{};
  copy_bounded_text(req.destination, o.destination->c_str(), sizeof req.destination);
  req.event_type_count = int32_t(o.event_types.size());
  for (size_t i = 0; i < o.event_types.size(); ++i) req.event_types[i] = o.event_types[i];
  if (o.headers) copy_bounded_text(req.http_headers, o.headers->c_str(), sizeof req.http_headers);
  req.retry_attempts = o.retry_attempts.value_or(kDefaultRetryAttempts);
  req.retry_interval = o.retry_interval.value_or(kDefaultRetryInterval);
  req.max_queued_events = o.max_queued.value_or(kDefaultMaxQueued);
  req.max_event_age = o.max_age.value_or(kDefaultMaxAge);
  uint8_t bytes[SUBSCRIPTION_CREATE_REQUEST_SIZE];
  encode_subscription_create_request(req, bytes);
  auto reply = call(KOVA_RPC_CREATE, bytes, sizeof bytes);
  if (!reply) return kExitUsage;
  if (reply->status != 0) return report_status("create", reply->status);
  // The reply is the new identifier alone, the same size as an identifier request. The decoder
  // gets no length, so the size must be checked first.
  if (reply->payload.size() != SUBSCRIPTION_ID_REQUEST_SIZE) return bad_reply("create");
  long long id = decode_subscription_id(reply->payload.data());
  if (o.json) {
    std::printf("{\"Id\":%lld}\n", id);
  } else {
    std::printf("created subscription %lld\n", id);
  }
  return kExitOk;
}

// Gets one record for do_get and do_update. On failure the message is already printed and
// *exit_code set, so the caller only returns it; on success *exit_code is left alone.
std::optional<subscription_record> fetch(int64_t id, int *exit_code) {
  uint8_t bytes[SUBSCRIPTION_ID_REQUEST_SIZE];
  encode_subscription_id(id, bytes);
  auto reply = call(KOVA_RPC_GET, bytes, sizeof bytes);
  if (!reply) {
    *exit_code = kExitUsage;
    return std::nullopt;
  }
  if (reply->status != 0) {
    *exit_code = report_status("get", reply->status);
    return std::nullopt;
  }
  // Must match exactly, since decode_subscription_record receives only a pointer and cannot notice
  // a short payload.
  if (reply->payload.size() != SUBSCRIPTION_RECORD_SIZE) {
    *exit_code = bad_reply("get");
    return std::nullopt;
  }
  subscription_record rec;
  decode_subscription_record(reply->payload.data(), &rec);
  return rec;
}

int do_get(const Options &o) {
  if (!o.id) return usage("get needs a subscription identifier");
  int rc = kExitOk;
  auto rec = fetch(*o.id, &rc);
  if (!rec) return rc;
  // Overrun is left out here (false); only the list shows it.
  std::fputs((o.json ? format_record_json(*rec, false, o.show_secrets)
                     : format_record(*rec, false, o.show_secrets))
                 .c_str(),
             stdout);
  // The JSON text has no newline of its own, while the readable form ends with one.
  if (o.json) std::fputc('\n', stdout);
  return kExitOk;
}

int do_list(const Options &o) {
  auto reply = call(KOVA_RPC_GET_ALL, nullptr, 0);
  if (!reply) return kExitUsage;
  if (reply->status != 0) return report_status("list", reply->status);
  // The payload is records back to back with no count, so the count comes from its size. An empty
  // payload passes and means no subscriptions.
  if (reply->payload.size() % SUBSCRIPTION_RECORD_SIZE != 0) return bad_reply("list");
  size_t n = reply->payload.size() / SUBSCRIPTION_RECORD_SIZE;
  std::string out = o.json ? "[" : "";
  for (size_t i = 0; i < n; ++i) {
    subscription_record rec;
    decode_subscription_record(reply->payload.data() + i * SUBSCRIPTION_RECORD_SIZE, &rec);
    if (o.json) {
      if (i) out += ",";
      out += format_record_json(rec, true, o.show_secrets);
    } else {
      // A blank line between records, none after the last.
      if (i) out += "\n";
      out += format_record(rec, true, o.show_secrets);
    }
  }
  if (o.json) out += "]\n";
  // With --json an empty list prints as "[]", so scripts still get valid JSON.
  if (!o.json && n == 0) out = "no subscriptions\n";
  std::fputs(out.c_str(), stdout);
  return kExitOk;
}

// The update request carries every changeable field, so the stored record is fetched first and the
// given options are laid over it.
int do_update(const Options &o) {
  if (!o.id) return usage("update needs a subscription identifier");
  // Refused before the daemon is contacted, so nothing is sent when --event-type is given.
  if (!o.event_types.empty()) return usage("the event types of a subscription cannot be changed");
  // Unchanged fields keep their current values.
  int rc = kExitOk;
  auto rec = fetch(*o.id, &rc);
  if (!rec) return rc;
  subscription_update_request req{};
  req.id = *o.id;
  // An option given as an empty text still counts as given and replaces the stored value.
  copy_bounded_text(req.destination, o.destination ? o.destination->c_str() : rec->destination,
                    sizeof req.destination);
  copy_bounded_text(req.http_headers, o.headers ? o.headers->c_str() : rec->http_headers,
                    sizeof req.http_headers);
  // Attempts and age go back as stored, because 0 is a valid value for both on the command line;
  // the two fields below have a minimum of 1.
  req.retry_attempts = o.retry_attempts.value_or(rec->retry_attempts);
  // A stored value below 1 counts as 1 in the daemon, which refuses to be
  // given one.
  req.retry_interval = o.retry_interval.value_or(std::max(rec->retry_interval, 1));
  req.max_queued_events = o.max_queued.value_or(std::max(rec->max_queued_events, 1));
  req.max_event_age = o.max_age.value_or(rec->max_event_age);
  uint8_t bytes[SUBSCRIPTION_UPDATE_REQUEST_SIZE];
  encode_subscription_update_request(req, bytes);
  auto reply = call(KOVA_RPC_UPDATE, bytes, sizeof bytes);
  if (!reply) return kExitUsage;
  if (reply->status != 0) return report_status("update", reply->status);
  // With --json a successful update prints nothing; the exit status is the answer.
  if (!o.json) std::printf("updated subscription %lld\n", (long long)*o.id);
  return kExitOk;
}

// Sends the identifier alone and needs nothing but the status back; like update, it is silent on
// success with --json.
int do_delete(const Options &o) {
  if (!o.id) return usage("delete needs a subscription identifier");
  uint8_t bytes[SUBSCRIPTION_ID_REQUEST_SIZE];
  encode_subscription_id(*o.id, bytes);
  auto reply = call(KOVA_RPC_DELETE, bytes, sizeof bytes);
  if (!reply) return kExitUsage;
  if (reply->status != 0) return report_status("delete", reply->status);
  if (!o.json) std::printf("deleted subscription %lld\n", (long long)*o.id);
  return kExitOk;
}

// Header members for display: names with masked values, or the raw text.
json_object *headers_json(const char *text, bool show_secrets) {
  // The caller owns the returned object and must release it or attach it to a parent.
  json_object *parsed = json_tokener_parse(text);
  // A text that is not a JSON object has no names to show, so it is masked whole. Empty text stays
  // empty, which shows that no headers are set.
  if (parsed == nullptr || !json_object_is_type(parsed, json_type_object)) {
    json_object_put(parsed);
    return json_object_new_string(show_secrets ? text : (text[0] ? "***" : ""));
  }
  if (show_secrets) return parsed;
  json_object *masked = json_object_new_object();
  json_object_object_foreach(parsed, name, value) {
    (void)value;
    // json-c copies the name and takes over the new string, so `masked` keeps nothing of `parsed`
    // and outlives its release below.
    json_object_object_add(masked, name, json_object_new_string("***"));
  }
  json_object_put(parsed);
  return masked;
}

}  // namespace

// Returns string literals, so the pointer stays valid and must not be freed. A status without a
// case gets a generic text; report_status prints the number beside it.
const char *status_text(int status) {
  switch (status) {
    case KOVA_RPC_OK: return "done";
    case KOVA_RPC_FAILED: return "kova_events could not store the subscriptions";
    case KOVA_RPC_UNKNOWN_COMMAND: return "unknown command";
    case KOVA_RPC_NOT_FOUND: return "no subscription has this identifier";
    case KOVA_RPC_DUPLICATE: return "another subscription already has this destination";
    case KOVA_RPC_INVALID_REQUEST: return "invalid request (see the daemon's debug log)";
    case KOVA_RPC_LIMIT_REACHED: return "the limit of 6 subscriptions is reached";
    default: return "unexpected status";
  }
}

std::string format_record(const subscription_record &rec, bool with_overrun, bool show_secrets) {
  std::string types;
  int count = rec.event_type_count;
  // The count comes from the decoded record, so the array size bounds it too; a zero or negative
  // count gives an empty list.
  for (int i = 0; i < count && i < KOVA_MAX_EVENT_TYPES; ++i) {
    if (i) types += " ";
    types += std::to_string(rec.event_types[i]);
  }
  json_object *headers = headers_json(rec.http_headers, show_secrets);
  // Copied into a std::string before the release, because the returned text belongs to the json
  // object and goes away with it.
  std::string headers_text = json_object_to_json_string_ext(headers, JSON_C_TO_STRING_PLAIN);
  json_object_put(headers);
  char buf[2048];
  std::snprintf(buf, sizeof buf,
                "id:                %lld\n"
                "created:           %s\n"
                "destination:       %s\n"
                "event types:       %s\n"
                "http headers:      %s\n"
                "retry attempts:    %d\n"
                "retry interval:    %d s\n"
                "max queued events: %d\n"
                "max event age:     %d min\n",
                (long long)rec.id, rec.created, rec.destination, types.c_str(),
                headers_text.c_str(), rec.retry_attempts, rec.retry_interval,
                rec.max_queued_events, rec.max_event_age);
  std::string out = buf;
  // Added only on request, as do_list does.
  if (with_overrun) out += std::string("overrun:           ") + (rec.overrun ? "yes" : "no") + "\n";
  return out;
}

// Each add hands its child over to the parent, so the single json_object_put at the end frees the
// whole tree.
std::string format_record_json(const subscription_record &rec, bool with_overrun,
                               bool show_secrets) {
  json_object *o = json_object_new_object();
  json_object_object_add(o, "Id", json_object_new_int64(rec.id));
  json_object_object_add(o, "Created", json_object_new_string(rec.created));
  json_object_object_add(o, "Destination", json_object_new_string(rec.destination));
  json_object *types = json_object_new_array();
  // Same double bound as in format_record.
  for (int i = 0; i < rec.event_type_count && i < KOVA_MAX_EVENT_TYPES; ++i)
    json_object_array_add(types, json_object_new_int(rec.event_types[i]));
  json_object_object_add(o, "EventTypes", types);
  // An object of names when the stored headers parse as one, otherwise a plain string.
  json_object_object_add(o, "HttpHeaders", headers_json(rec.http_headers, show_secrets));
  json_object_object_add(o, "RetryAttempts", json_object_new_int(rec.retry_attempts));
  json_object_object_add(o, "RetryIntervalSeconds", json_object_new_int(rec.retry_interval));
  json_object_object_add(o, "MaxQueuedEvents", json_object_new_int(rec.max_queued_events));
  json_object_object_add(o, "MaxEventAgeMinutes", json_object_new_int(rec.max_event_age));
  if (with_overrun) json_object_object_add(o, "Overrun", json_object_new_boolean(rec.overrun != 0));
  // The text lives inside `o`, so it is copied before `o` is released.
  std::string text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  json_object_put(o);
  return text;
}

const char *usage_text() {
  return kUsage;
}

int run(int argc, char **argv) {
  Options o;
  if (const char *err = parse(argc, argv, &o)) return usage(err);
  // Comes before the command dispatch, so --raw-type works without a command and overrides one
  // that is given. Only the status is printed.
  if (o.raw_type) {
    auto reply = call(*o.raw_type, nullptr, 0);
    if (!reply) return kExitUsage;
    std::printf("status %d\n", reply->status);
    return reply->status == 0 ? kExitOk : kExitDaemonFailure;
  }
  if (o.command == "create") return do_create(o);
  if (o.command == "get") return do_get(o);
  if (o.command == "list") return do_list(o);
  if (o.command == "update") return do_update(o);
  if (o.command == "delete") return do_delete(o);
  return usage(o.command.empty() ? "no command given" : "unknown command");
}

}  // namespace kova_subscriptions_tool
