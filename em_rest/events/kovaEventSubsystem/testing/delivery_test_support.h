// Test helpers of the HTTPS delivery tests: the debug log as the tests see
// it, and the verification material in the storage items. Tests only; they
// run in the private sandbox of em_add_test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "em_rest/events/kovaEventSubsystem/curl_session.h"
#include "platform/paths.h"
#include "testing/https_test_server.h"
#include "testing/test_util.h"

namespace delivery_test {

// The debug log's current size: pass it as `from` to look at later lines
// only.
inline size_t log_mark() {
  return test_util::read_file(em_paths::kDebugLog).size();
}

// Message parts of the debug log lines (after "<function>: ") that contain
// `needle`, in order, from byte `from` of the log on.
inline std::vector<std::string> log_messages(const std::string &needle, size_t from = 0) {
  std::vector<std::string> found;
  std::string text = test_util::read_file(em_paths::kDebugLog);
  std::istringstream in(from < text.size() ? text.substr(from) : std::string());
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) == std::string::npos) continue;
    size_t at = line.find(": ", line.find('>'));
    found.push_back(at == std::string::npos ? line : line.substr(at + 2));
  }
  return found;
}

inline size_t log_count(const std::string &needle, size_t from = 0) {
  return log_messages(needle, from).size();
}

// Waits until at least `n` lines from `from` on contain `needle`.
inline bool wait_log(const std::string &needle, size_t n = 1, size_t from = 0,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return test_util::wait_for([&] { return log_count(needle, from) >= n; }, limit);
}

inline std::string storage_item_path(const std::string &name) {
  return std::string(em_paths::kStorageDir) + "/" + name;
}

// Writes (or, with `present` false, removes) a storage item.
inline void set_item(const std::string &name, const std::string &content, bool present = true) {
  test_util::run(std::string("mkdir -p ") + em_paths::kStorageDir);
  if (present)
    test_util::write_file(storage_item_path(name), content, 0600);
  else
    ::unlink(storage_item_path(name).c_str());
}

// The verification material: the CA file (the test CA unless `ca_pem`
// names another) and, when `pin` is not empty, the fingerprint item.
inline void set_verification(const std::string &ca_pem, const std::string &pin) {
  set_item(KOVA_CERTIFICATES_ITEM, test_util::read_file(ca_pem), !ca_pem.empty());
  set_item(KOVA_FINGERPRINTS_ITEM, pin, !pin.empty());
}

// The test certificates, made once per test program.
inline const test_https::TestCerts &certs() {
  static const test_https::TestCerts made = test_https::make_test_certs("/tmp/delivery-certs");
  return made;
}

}  // namespace delivery_test
