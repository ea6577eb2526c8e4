// The HTTP session of one delivery thread: a libcurl easy handle kept for
// the life of the thread (so the subscriber's connection is reused), the
// preparation of every POST (headers, peer verification, address scope,
// time limits), the POST itself with the classification of its outcome, and
// the Events object that carries one event.
//
// A session belongs to one delivery thread and is never shared. The global
// libcurl initialisation (curl_global_init) must be complete before the
// first session is created.
#pragma once

#include <cstddef>
#include <cstdint>

struct json_object;
typedef void CURL;
struct curl_slist;

// Storage items (area 2) with the verification material, read before every
// transfer: the pinned public keys in the form CURLOPT_PINNEDPUBLICKEY takes
// ("sha256//<base64>[;sha256//<base64>...]"), and the CA certificates (PEM).
inline constexpr const char *KOVA_FINGERPRINTS_ITEM = "kova_event_fingerprints.txt";
inline constexpr const char *KOVA_CERTIFICATES_ITEM = "kova_event_certificates.txt";

// Time limits of every transfer, in delivery seconds (see delivery_timing.h):
// a subscriber that accepts a connection and never answers is given up.
inline constexpr long KOVA_CONNECT_TIMEOUT_SECONDS = 10;
inline constexpr long KOVA_TRANSFER_TIMEOUT_SECONDS = 30;

// Results of post_kova_event.
inline constexpr int KOVA_POST_DELIVERED = 0;
inline constexpr int KOVA_POST_FAILED = 1;
inline constexpr int KOVA_POST_UNREACHABLE = 2;

struct curl_session {
  CURL *handle;                          // kept for the life of the thread
  curl_slist *headers;                   // rebuilt by every preparation; released with the session
  int last_result;                       // libcurl code of the last transfer
  struct curl_session_applied *applied;  // what the handle holds already
                                         // (private to curl_session.cc)
};

// A new session, or nullptr (logged "curl_east_init failed") when libcurl
// cannot make a handle. The caller owns it; release it with
// cleanup_curl_session.
curl_session *create_curl_session(void);

// Releases the handle, the header list and the session, and sets *session to
// nullptr. Does nothing for a null pointer or session. The body is left to
// the caller.
void cleanup_curl_session(curl_session **session);

// Appends one header line per usable member of the JSON object text
// `http_headers` to session->headers, in the object's order: integers as
// "name: 5", strings as "name: text", booleans as "name: true|false"; other
// member types are skipped, and so is every member whose name or value
// would not make a single safe header line (kova_header_member_ok). Lines
// are cut to 1023 characters. No text, or text that is not JSON: nothing
// added. Header values are never logged.
void add_http_headers(curl_session *session, const char *http_headers);

// Replaces the session's header list with "Content-Type: application/json"
// and the members of `http_headers` (add_http_headers), and hands it to the
// handle (CURLOPT_HTTPHEADER).
void rebuild_http_headers(curl_session *session, const char *http_headers);

// Sets the destination URL of the next transfers (CURLOPT_URL).
void set_destination_url(curl_session *session, const char *destination);

// Sets every option of the next transfer except its body: the header list
// ("Content-Type: application/json", then the subscription's headers), the
// URL, POST, no signals, HTTPS as the only protocol (redirects included: any
// other URL fails with CURLE_UNSUPPORTED_PROTOCOL before a byte is sent),
// the time limits, peer verification (pinned keys
// when `use_pinned_keys` is set and a non-empty fingerprint item exists,
// else the CA file) and the IPv6 address scope of the default interface.
// The handle, and with it the subscriber's connection, is kept while the
// verification material, the interface, the URL and the headers stay as
// they were. When the material differs from that of the previous
// preparation (other mode, other pins, a CA file of another identity:
// device, inode, size, modification or change time), or the CA file had
// changed less than a second before that preparation looked at it (a
// rewrite within one timestamp tick keeps all of these), the handle is
// replaced, so no connection or CA store of the old material is reused.
// Everything is read anew each time; only settings that changed are handed
// to libcurl again.
// Option failures are logged and the preparation goes on. Called by the
// delivery thread with subscription_mutex held.
void prepare_post_kova_event(curl_session *session, const char *destination,
                             const char *http_headers, bool use_pinned_keys);

// Performs the prepared transfer; the caller has set the body with
// CURLOPT_COPYPOSTFIELDS (the delivery thread keeps the body's text). Returns KOVA_POST_DELIVERED
// (status 200 only), KOVA_POST_UNREACHABLE (CURLE_COULDNT_CONNECT) or KOVA_POST_FAILED (everything
// else); session->last_result keeps the libcurl code. Blocks for at most the transfer time limit;
// call it without any lock held.
int post_kova_event(curl_session *session, const char *destination);

// libcurl write callback: accepts and drops the response body.
size_t discard_curl_response(char *data, size_t size, size_t count, void *user);

// The Events object ("Events", "ZelEmEvents.2.0.0") whose array member
// "Events" holds `event`; it takes over the caller's reference. nullptr
// when `event` is nullptr.
json_object *build_events_payload(json_object *event);

inline constexpr size_t KOVA_URL_LOG_SIZE = 512;
// `url` with any user information ("user:password@") replaced by "***@",
// for log lines. Writes at most `size` bytes, NUL-terminated.
void kova_url_for_log(const char *url, char *out, size_t size);
