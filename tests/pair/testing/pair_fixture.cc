#include "tests/pair/testing/pair_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "testing/test_util.h"

namespace pair_test {

int PairTest::ctl(char em, const std::string &args, std::string *out) {
  return exec_on(em, EmPair::program("tools/pairmirrorctl/pairmirrorctl") + " " + args, out);
}

void PairTest::make_file(char em, const std::string &path, long size, const char *mode) {
  std::ostringstream cmd;
  cmd << "mkdir -p \"$(dirname '" << path << "')\" && head -c " << size << " /dev/urandom > '"
      << path << "' && chmod " << mode << " '" << path << "'";
  std::string out;
  ASSERT_EQ(exec_on(em, cmd.str(), &out), 0) << out;
}

std::string PairTest::sha1(char em, const std::string &path) {
  std::string out;
  if (exec_on(em, "sha1sum < '" + path + "'", &out) != 0) return "missing";
  return out.substr(0, 40);
}

std::string PairTest::mode(char em, const std::string &path) {
  std::string out;
  if (exec_on(em, "stat -c %a '" + path + "'", &out) != 0) return "missing";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool PairTest::exists(char em, const std::string &path) {
  return exec_on(em, "test -e '" + path + "'") == 0;
}

long long PairTest::stat_counter(char em, const std::string &label) {
  std::string out;
  EXPECT_EQ(ctl(em, "diag stats=dump", &out), 0) << out;
  exec_on(em,
          "grep -F '" + label + ":' /var/log/em-platform/debug.log | tail -n 1 | awk '{print $NF}'",
          &out);
  return std::atoll(out.c_str());
}

void PairTest::sync_ok(char em) {
  std::string out;
  EXPECT_EQ(ctl(em, "sync", &out), 0) << out;
}

}  // namespace pair_test
