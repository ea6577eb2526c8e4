// Helpers for tests that drive pairmirror on the simulated pair.
#pragma once

#include <string>

#include "testing/em_pair.h"

namespace pair_test {

using test_support::EmPair;

inline constexpr const char *kArea0 = "/mnt/part.persistent/replicated_by_active_em/";
inline constexpr const char *kArea1 = "/mnt/part.persistent/replicated_by_this_em/";
inline constexpr const char *kArea2 = "/mnt/part.persistent/replicated_by_other_em/";
inline constexpr const char *kArea3 = "/var/run/replicated_by_active_em/";

class PairTest : public test_support::EmPairTest {
 protected:
  // Runs pairmirrorctl inside `em`; returns its exit status.
  int ctl(char em, const std::string &args, std::string *out = nullptr);
  // Creates `path` on `em` with `size` random bytes and `mode`.
  void make_file(char em, const std::string &path, long size, const char *mode = "644");
  // sha1sum of a file on `em`, or "missing".
  std::string sha1(char em, const std::string &path);
  // Octal permission bits, or "missing".
  std::string mode(char em, const std::string &path);
  bool exists(char em, const std::string &path);
  // The value of one "stats=dump" line (e.g. "Chunk writes from peer")
  // from the EM's debug log, after asking for a fresh dump.
  long long stat_counter(char em, const std::string &label);
  // Runs an explicit sync on `em` and expects a success record.
  void sync_ok(char em);
  // pairmirrorctl update SRC DST on `em`; exit status, output in *out.
  int update(char em, const std::string &src, const std::string &dst, std::string *out) {
    return ctl(em, "update '" + src + "' '" + dst + "'", out);
  }
  static bool has(const std::string &out, const std::string &text) {
    return out.find(text) != std::string::npos;
  }
};

}  // namespace pair_test
