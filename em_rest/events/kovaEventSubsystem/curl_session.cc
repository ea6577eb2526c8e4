#include "em_rest/events/kovaEventSubsystem/curl_session.h"

#include <curl/curl.h>
#include <json-c/json.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>

#include "em_rest/events/kovaEventSubsystem/change_watch.h"
#include "em_rest/events/kovaEventSubsystem/delivery_timing.h"
#include "em_rest/events/kovaEventSubsystem/header_check.h"
#include "em_rest/events/kovaEventSubsystem/kova_assert.h"
#include "platform/kovaobjs/kovaobjs.h"
#include "platform/paths.h"
#include "platform/role.h"
#include "platform/storage.h"
#include "platform/unique_fd.h"

namespace {

constexpr size_t kHeaderLineSize = 1024;  // one header line, at most 1023 characters

// Appends one line to the session's list. A failed append is an allocation
// failure.
void append_header(curl_session *session, const char *line) {
  curl_slist *grown = curl_slist_append(session->headers, line);
  EM_CHECK(NULL != grown);
  session->headers = grown;
}

// The text form of a member that can become a header line, in `value`;
// false for member types that never do.
bool header_value_text(json_object *member, char *value, size_t size) {
  int n;
  switch (json_object_get_type(member)) {
    case json_type_int:
      n = std::snprintf(value, size, "%lld", static_cast<long long>(json_object_get_int64(member)));
      break;
    case json_type_string:
      // A text with a NUL inside would be cut there: the member is not
      // usable as it stands.
      if (std::strlen(json_object_get_string(member)) !=
          static_cast<size_t>(json_object_get_string_len(member)))
        return false;
      n = std::snprintf(value, size, "%s", json_object_get_string(member));
      break;
    case json_type_boolean:
      n = std::snprintf(value, size, "%s", json_object_get_boolean(member) ? "true" : "false");
      break;
    default:
      return false;
  }
  EM_CHECK(n >= 0);
  return true;
}

// The pinned keys from the fingerprint item, or nullptr when there are none
// (no item, unreadable, or empty). Trailing line ends and blanks are
// dropped: libcurl compares the text after "sha256//" exactly. The caller
// frees the text.
char *read_pinned_keys() {
  if (!storage_exists(STORAGE_AREA_ITEMS, KOVA_FINGERPRINTS_ITEM)) return nullptr;
  char *text = nullptr;
  int rc = storage_get_str(STORAGE_AREA_ITEMS, KOVA_FINGERPRINTS_ITEM, &text);
  if (rc == -1) {
    KOVA_LOG(3, "storage_get_str to get pinned pubkey strings returned errno=%d.", errno);
    return nullptr;
  }
  if (text) {
    size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' ' ||
                       text[len - 1] == '\t'))
      text[--len] = '\0';
    if (len == 0) {
      std::free(text);
      text = nullptr;
    }
  }
  return text;
}

// Sets one option; a failure is logged with `format` (which takes the
// libcurl code and its text) and the preparation goes on.
#define SETOPT_OR_LOG(handle, option, value, format)                                 \
  do {                                                                               \
    CURLcode curl_rc_ = curl_easy_setopt((handle), (option), (value));               \
    if (curl_rc_ != CURLE_OK)                                                        \
      KOVA_LOG(3, format, static_cast<int>(curl_rc_), curl_easy_strerror(curl_rc_)); \
  } while (0)

// Options whose failure has no message of its own.
#define SETOPT_OR_LOG_PLAIN(handle, option, value) \
  SETOPT_OR_LOG(handle, option, value,             \
                "curl_easy_setopt(" #option ") fails. curl_rc=%d curl_error=%s")

// Peer verification by pinned public key: the key alone vouches for the
// peer.
void use_pinned_key_mode(CURL *handle, const char *pins) {
  SETOPT_OR_LOG(handle, CURLOPT_PINNEDPUBLICKEY, pins,
                "curl_easy_setopt(CURLOPT_PINNEDPUBLICKEY) fails. curl_rc=%d curl_error=%s");
  SETOPT_OR_LOG_PLAIN(handle, CURLOPT_CAINFO, static_cast<const char *>(nullptr));
  SETOPT_OR_LOG_PLAIN(handle, CURLOPT_SSL_VERIFYPEER, 0L);
  SETOPT_OR_LOG_PLAIN(handle, CURLOPT_SSL_VERIFYHOST, 0L);
}

// Peer verification by the CA file `path` only (no system CA folder).
void use_ca_mode(CURL *handle, const char *path) {
  SETOPT_OR_LOG_PLAIN(handle, CURLOPT_PINNEDPUBLICKEY, static_cast<const char *>(nullptr));
  SETOPT_OR_LOG(handle, CURLOPT_CAINFO, path,
                "curl_easy_setopt(CURLOPT_CAINFO) fails. curl_rc=%d curl_error=%s");
  SETOPT_OR_LOG_PLAIN(handle, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
  SETOPT_OR_LOG(handle, CURLOPT_SSL_VERIFYPEER, 1L,
                "curl_easy_setopt(CURLOPT_VERIFYPEER) fails. curl_rc=%d curl_error=%s");
  SETOPT_OR_LOG(handle, CURLOPT_SSL_VERIFYHOST, 2L,
                "curl_easy_setopt(CURLOPT_SSL_VERIFYHOST) fails. curl_rc=%d curl_error=%s");
}

// Margin by which a CA file's change time must lie before the moment it was
// looked at for its identity alone to vouch for its content: the coarsest
// timestamp granularity of the file systems storage may live on (whole
// seconds). A file rewritten within one tick of an earlier look can keep
// its size and all of its times.
constexpr int64_t kTimestampMarginNs = 1'000'000'000;
// A CA file larger than this is not kept for comparison: while its
// identity cannot vouch for it, every transfer starts afresh.
constexpr off_t kMaxComparedCaFile = 1 << 20;

// The verification material of a transfer: the mode and either the pinned
// keys or the CA file as it is now, by identity (device, inode, size,
// modification and change times), so that a new file renamed over the
// item, a rewrite in place and a time set back all show as a change.
struct verification_material {
  bool pinned = false;
  std::string pins;
  std::string ca_path;
  bool ca_exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  // The CA file changed too shortly before it was looked at for the
  // identity to vouch for it: its content then decides.
  bool racy = false;
  bool have_content = false;
  std::string content;
  bool same_identity(const verification_material &o) const {
    return pinned == o.pinned && pins == o.pins && ca_path == o.ca_path &&
           ca_exists == o.ca_exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
  }
  // Whether connections made under `applied` may serve a transfer that
  // uses this material.
  bool unchanged_since(const verification_material &applied) const {
    if (!same_identity(applied)) return false;
    if (!applied.racy && !racy) return true;
    return applied.have_content && have_content && content == applied.content;
  }
};

int64_t to_ns(const timespec &t) {
  return int64_t(t.tv_sec) * 1'000'000'000 + int64_t(t.tv_nsec);
}

// The whole content of `path` when it has `size` bytes, or false.
bool read_exactly(const char *path, off_t size, std::string *out) {
  if (size > kMaxComparedCaFile) return false;
  FILE *f = std::fopen(path, "rbe");
  if (!f) return false;
  out->assign(size_t(size) + 1, '\0');  // one more byte shows a file that grew
  size_t n = std::fread(out->data(), 1, out->size(), f);
  std::fclose(f);
  if (n != size_t(size)) return false;
  out->resize(n);
  return true;
}

// Describes the material now. `after_racy`: the previous look was racy, so
// the content is read even if this look is not.
verification_material describe_material(const char *pins, const char *ca_path, bool after_racy) {
  verification_material m;
  m.pinned = pins != nullptr;
  if (pins) {
    m.pins = pins;
    return m;
  }
  m.ca_path = ca_path ? ca_path : "";
  struct stat st {};
  if (ca_path && stat(ca_path, &st) == 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    m.ca_exists = true;
    m.dev = st.st_dev;
    m.ino = st.st_ino;
    m.size = st.st_size;
    m.mtime_ns = to_ns(st.st_mtim);
    m.ctime_ns = to_ns(st.st_ctim);
    m.racy = to_ns(now) - m.ctime_ns <= kTimestampMarginNs;
    if (m.racy || after_racy) m.have_content = read_exactly(ca_path, st.st_size, &m.content);
  }
  return m;
}

// Replaces the session's handle with a new one, so that no connection made
// under other verification material is used again. Returns false when no
// new handle can be made: the old one is kept.
bool renew_handle(curl_session *session) {
  CURL *fresh = curl_easy_init();
  if (!fresh) return false;
  curl_easy_cleanup(session->handle);
  session->handle = fresh;
  return true;
}

}  // namespace

// What the session's handle holds already. Handing libcurl an unchanged
// setting again costs every later transfer, so prepare_post_kova_event
// passes only what changed; the effect is the same as setting everything.
struct curl_session_applied {
  struct settings {
    bool fixed = false;  // write function, POST, no signals, protocols, time limits
    bool isolate = false;
    bool have_headers = false;
    std::string headers;
    bool have_url = false;
    std::string url;
    bool have_verification = false;
    verification_material verification;
    unsigned int scope = 0;  // 0: none set
  } set;
  // A socket kept for interface look-ups: the same look-up as
  // if_nametoindex, without making and closing a socket every time.
  em_platform::UniqueFd ifindex_fd;
  // Reports changes to the storage items, the configuration (which names
  // the default interface) and the interfaces since the last full
  // preparation.
  change_watch watch;
  // The last full preparation left the handle as the same arguments need
  // it, with everything it read under the watch: while the watch stays
  // quiet, a preparation with those arguments has nothing to do.
  bool settled = false;
  bool settled_pinned = false;
  int64_t settled_at_ms = 0;  // CLOCK_MONOTONIC_COARSE
};

namespace {

// The index of interface `name`, or 0 when there is none.
unsigned int interface_index(curl_session_applied *applied, const char *name) {
  if (!applied->ifindex_fd.valid())
    applied->ifindex_fd.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!applied->ifindex_fd.valid()) return if_nametoindex(name);
  ifreq ifr{};
  if (std::strlen(name) >= sizeof ifr.ifr_name) return 0;
  std::strcpy(ifr.ifr_name, name);
  if (ioctl(applied->ifindex_fd.get(), SIOCGIFINDEX, &ifr) != 0) return 0;
  return static_cast<unsigned int>(ifr.ifr_ifindex);
}

// The IPv6 address scope of the default interface, for link-local
// destinations. Any failure leaves the other options in place.
// Returns true when the scope is in place.
bool set_address_scope(CURL *handle, curl_session_applied *applied) {
  char ifname[16];
  std::memset(ifname, 0, sizeof ifname);
  if (get_ifname(ifname, sizeof ifname, 0, 0) == 0) {
    KOVA_LOG(3, "unable to get default interface");
    return false;
  }
  unsigned int scope = interface_index(applied, ifname);
  if (scope == 0) {
    KOVA_LOG(3, "invalid scope id %ld for interface %s", 0L, ifname);
    return false;
  }
  if (scope == applied->set.scope) return true;
  applied->set.scope = scope;
  CURLcode rc = curl_easy_setopt(handle, CURLOPT_ADDRESS_SCOPE, static_cast<long>(scope));
  if (rc == CURLE_OK) return true;
  KOVA_LOG(3, "curl_easy_setopt(CURLOPT_ADDRESS_SCOPE) fails. curl_rc=%d curl_error=%s",
           static_cast<int>(rc), curl_easy_strerror(rc));
  applied->set.scope = 0;
  return false;
}

// Longest time the watch alone vouches for the settled preparation before
// everything is read again anyway.
constexpr int64_t kSettledLimitMs = 1000;

int64_t coarse_now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Whether the last full preparation still holds for these arguments.
bool still_settled(curl_session_applied *applied, const char *destination, const char *http_headers,
                   bool use_pinned_keys) {
  const curl_session_applied::settings &set = applied->set;
  return applied->settled && applied->settled_pinned == use_pinned_keys && set.url == destination &&
         set.headers == (http_headers ? http_headers : "") &&
         coarse_now_ms() - applied->settled_at_ms < kSettledLimitMs && applied->watch.quiet();
}

// Arms the session's watch on what a preparation reads: both storage
// items and the configuration. False when the watch cannot cover them.
bool arm_watch(curl_session_applied *state) {
  char *ca = storage_get_path(STORAGE_AREA_ITEMS, KOVA_CERTIFICATES_ITEM);
  char *pins = storage_get_path(STORAGE_AREA_ITEMS, KOVA_FINGERPRINTS_ITEM);
  bool armed = false;
  if (ca && pins) armed = state->watch.arm({ca, pins, em_paths::kConfigFile});
  std::free(ca);
  std::free(pins);
  return armed;
}

}  // namespace

curl_session *create_curl_session(void) {
  CURL *handle = curl_easy_init();
  if (!handle) {
    KOVA_LOG(3, "curl_east_init failed");
    return nullptr;
  }
  auto *curl_session =
      static_cast<struct curl_session *>(std::calloc(1, sizeof(struct curl_session)));
  EM_CHECK(NULL != curl_session);
  curl_session->handle = handle;
  curl_session->applied = new (std::nothrow) curl_session_applied;
  EM_CHECK(NULL != curl_session->applied);
  return curl_session;
}

void cleanup_curl_session(curl_session **session) {
  if (!session || !*session) return;
  curl_easy_cleanup((*session)->handle);
  curl_slist_free_all((*session)->headers);
  delete (*session)->applied;
  std::free(*session);
  *session = nullptr;
}

void add_http_headers(curl_session *session, const char *http_headers) {
  if (!session || !http_headers) return;
  json_object *headers = str_to_json_log(http_headers);
  if (!headers) return;
  if (json_object_is_type(headers, json_type_object)) {
    json_object_object_foreach(headers, name, member) {
      char value[kHeaderLineSize];
      if (!header_value_text(member, value, sizeof value)) continue;
      if (!kova_header_member_ok(name, value)) {
        // Neither the name nor the value is logged: both may hold secrets
        // or control characters.
        KOVA_LOG(4, "HTTP header member skipped: not a valid header line");
        continue;
      }
      char line[kHeaderLineSize];
      int n = std::snprintf(line, sizeof line, "%s: %s", name, value);
      EM_CHECK(n >= 0);
      append_header(session, line);
    }
  }
  json_object_free(headers);
}

void rebuild_http_headers(curl_session *session, const char *http_headers) {
  if (!session) return;
  curl_slist_free_all(session->headers);
  session->headers = nullptr;
  append_header(session, "Content-Type: application/json");
  add_http_headers(session, http_headers);
  SETOPT_OR_LOG_PLAIN(session->handle, CURLOPT_HTTPHEADER, session->headers);
  session->applied->set.have_headers = true;
  session->applied->set.headers = http_headers ? http_headers : "";
}

void set_destination_url(curl_session *session, const char *destination) {
  if (!session || !destination) return;
  SETOPT_OR_LOG_PLAIN(session->handle, CURLOPT_URL, destination);
  session->applied->set.have_url = true;
  session->applied->set.url = destination;
}

void prepare_post_kova_event(curl_session *session, const char *destination,
                             const char *http_headers, bool use_pinned_keys) {
  if (!session || !destination) {
    KOVA_LOG(3, "NULL pointer");
    return;
  }
  curl_session_applied *state = session->applied;
  if (still_settled(state, destination, http_headers, use_pinned_keys)) return;
  state->settled = false;
  curl_session_applied::settings &applied = state->set;

  // The verification material is read before every transfer that the
  // watch cannot vouch for; when it changed, connections verified with the
  // old material are dropped. The watch is armed before anything is read,
  // so every later change shows.
  const bool watched = arm_watch(state);
  char *pins = use_pinned_keys ? read_pinned_keys() : nullptr;
  char *ca_path = pins ? nullptr : storage_get_path(STORAGE_AREA_ITEMS, KOVA_CERTIFICATES_ITEM);
  verification_material material =
      describe_material(pins, ca_path, applied.have_verification && applied.verification.racy);
  bool isolate = false;  // this transfer must neither reuse nor keep a connection
  if (applied.have_verification && !material.unchanged_since(applied.verification)) {
    if (renew_handle(session))
      applied = {};  // the new handle holds nothing yet
    else
      isolate = true;
  }
  CURL *handle = session->handle;
  if (!applied.fixed || isolate != applied.isolate) {
    SETOPT_OR_LOG_PLAIN(handle, CURLOPT_FRESH_CONNECT, isolate ? 1L : 0L);
    SETOPT_OR_LOG_PLAIN(handle, CURLOPT_FORBID_REUSE, isolate ? 1L : 0L);
    applied.isolate = isolate;
  }

  if (!applied.have_headers || applied.headers != (http_headers ? http_headers : ""))
    rebuild_http_headers(session, http_headers);
  if (!applied.fixed) {
    SETOPT_OR_LOG_PLAIN(handle, CURLOPT_WRITEFUNCTION, discard_curl_response);
    SETOPT_OR_LOG_PLAIN(handle, CURLOPT_POST, 1L);
    SETOPT_OR_LOG_PLAIN(handle, CURLOPT_NOSIGNAL, 1L);
    // Events and their headers never travel in clear, whatever URL a
    // stored item holds, redirects included.
    SETOPT_OR_LOG_PLAIN(handle, CURLOPT_PROTOCOLS_STR, "https");
    SETOPT_OR_LOG_PLAIN(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    const long second_ms = static_cast<long>(kova_delivery_second_ms());
    SETOPT_OR_LOG_PLAIN(handle, CURLOPT_CONNECTTIMEOUT_MS,
                        KOVA_CONNECT_TIMEOUT_SECONDS * second_ms);
    SETOPT_OR_LOG_PLAIN(handle, CURLOPT_TIMEOUT_MS, KOVA_TRANSFER_TIMEOUT_SECONDS * second_ms);
    applied.fixed = true;
  }
  if (!applied.have_url || applied.url != destination) set_destination_url(session, destination);

  if (!applied.have_verification || !material.unchanged_since(applied.verification)) {
    if (pins)
      use_pinned_key_mode(handle, pins);
    else
      use_ca_mode(handle, ca_path);
  }
  // The latest look: once the CA file has been still long enough, its
  // identity alone vouches for it again.
  applied.have_verification = true;
  applied.verification = std::move(material);
  std::free(pins);  // libcurl keeps its own copies
  std::free(ca_path);

  const bool scoped = set_address_scope(handle, state);
  state->settled = watched && scoped && !isolate;
  state->settled_pinned = use_pinned_keys;
  state->settled_at_ms = coarse_now_ms();
}

int post_kova_event(curl_session *session, const char *destination) {
  if (!session || !destination) {
    KOVA_LOG(3, "NULL pointer");
    return KOVA_POST_FAILED;
  }
  CURLcode rc = curl_easy_perform(session->handle);
  session->last_result = static_cast<int>(rc);
  long status = 0;
  if (curl_easy_getinfo(session->handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;

  if (rc == CURLE_OK && status == 200) return KOVA_POST_DELIVERED;
  char url[KOVA_URL_LOG_SIZE];
  kova_url_for_log(destination, url, sizeof url);
  if (rc == CURLE_OK) {
    KOVA_LOG(3, "curl_easy_perform() fails. HTTP status code=%ld url=%s", status, url);
    return KOVA_POST_FAILED;
  }
  if (status != 0)
    KOVA_LOG(3, "curl_easy_perform() fails. HTTP status code=%ld curl_rc=%d curl_error=%s url=%s",
             status, static_cast<int>(rc), curl_easy_strerror(rc), url);
  else
    KOVA_LOG(3, "curl_easy_perform() fails. curl_rc=%d curl_error=%s url=%s", static_cast<int>(rc),
             curl_easy_strerror(rc), url);
  return rc == CURLE_COULDNT_CONNECT ? KOVA_POST_UNREACHABLE : KOVA_POST_FAILED;
}

size_t discard_curl_response(char *data, size_t size, size_t count, void *user) {
  (void)data;
  (void)user;
  return size * count;
}

json_object *build_events_payload(json_object *event) {
  if (!event) return nullptr;
  json_object *payload = create_kova_object("Events", "ZelEmEvents.2.0.0");
  EM_CHECK_NOT_NULL(payload);
  json_object *events = add_array(payload, "Events");
  EM_CHECK_NOT_NULL(events);
  EM_CHECK_ZERO(json_object_array_add(events, event));
  return payload;
}

void kova_url_for_log(const char *url, char *out, size_t size) {
  if (size == 0) return;
  if (!url) url = "";
  // User information sits between "://" and the first '@' before the path.
  const char *authority = std::strstr(url, "://");
  authority = authority ? authority + 3 : url;
  size_t authority_len = std::strcspn(authority, "/?#");
  const char *at = static_cast<const char *>(std::memchr(authority, '@', authority_len));
  if (!at) {
    std::snprintf(out, size, "%s", url);
    return;
  }
  const char *last_at = at;
  while ((at = static_cast<const char *>(std::memchr(
              last_at + 1, '@', authority_len - static_cast<size_t>(last_at + 1 - authority)))))
    last_at = at;
  std::snprintf(out, size, "%.*s***%s", static_cast<int>(authority - url), url, last_at);
}
