// Fuzzes the subscription header text → header lines path with every text a
// stored subscription can hold (at most 1023 characters, up to the first
// NUL): every line added is "name: value", shorter than 1024 bytes, and
// holds no control character but a tab.
#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "em_rest/events/kovaEventSubsystem/curl_session.h"
#include "em_rest/events/kovaEventSubsystem/subscription.h"
#include "testing/em_sandbox.h"

// Skipped members are logged: keep the debug log in a private sandbox.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  em_sandbox::enter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static curl_session *session = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    return create_curl_session();
  }();
  if (!session || size >= KOVA_HTTP_HEADERS_SIZE) return 0;
  em_sandbox::clear_debug_log();
  const std::string text(reinterpret_cast<const char *>(data), size);
  curl_slist_free_all(session->headers);
  session->headers = nullptr;
  add_http_headers(session, text.c_str());
  for (curl_slist *line = session->headers; line; line = line->next) {
    const size_t len = std::strlen(line->data);
    if (len >= 1024 || std::strstr(line->data, ": ") == nullptr) std::abort();
    for (size_t i = 0; i < len; i++) {
      const unsigned char c = static_cast<unsigned char>(line->data[i]);
      if ((c < 0x20 && c != '\t') || c == 0x7f) std::abort();
    }
  }
  return 0;
}
