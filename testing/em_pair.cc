/*
 * Drives the em-sim script through shell commands, one run per call, with the pair's name passed
 * in the environment. The methods build an argument string for sim(), which adds the environment
 * and merges stderr into the output. The fixture owns one pair per test and relies on the
 * destructor to take it down.
 */
#include "testing/em_pair.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "testing/test_util.h"

namespace test_support {
namespace {

// Quotes `s` for /bin/sh.
std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    // A single quote cannot be escaped inside single quotes, so the quoting is closed and reopened
    // around it: it's becomes 'it'\''s'.
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

}  // namespace

EmPair::EmPair(std::string name) : name_(std::move(name)) {}

EmPair::~EmPair() {
  down();
}

std::string EmPair::unique_name() {
  static std::atomic<int> counter{0};
  return "t" + std::to_string(getpid()) + "n" + std::to_string(counter++);
}

int EmPair::sim(const std::string &args, std::string *out) {
  std::string cmd = "EM_SIM_NAME=" + shell_quote(name_) +
                    " EM_BUILD_DIR=" + shell_quote(test_util::binary("")) + " " +
                    shell_quote(test_util::source_dir() + "/scripts/em-sim") + " " + args + " 2>&1";
  return test_util::run(cmd, out);
}

int EmPair::up(std::string *out) {
  std::string text;
  sim("down", nullptr);
  int rc = sim("up", &text);
  if (out) *out = text;
  return rc;
}

int EmPair::down(std::string *out) {
  return sim("down", out);
}

int EmPair::status(std::string *out) {
  return sim("status", out);
}

int EmPair::role(char em, const std::string &role, std::string *out) {
  return sim("role " + std::string(1, em) + " " + shell_quote(role), out);
}

// Quoted once for the outer shell, so cmd reaches the inner sh as one argument and variables such
// as $EM_RUN expand there.
int EmPair::exec_on(char em, const std::string &cmd, std::string *out) {
  return sim("exec " + std::string(1, em) + " -- sh -c " + shell_quote(cmd), out);
}

void EmPairTest::SetUp() {
  pair_ = std::make_unique<EmPair>();
  std::string out;
  int rc = pair_->up(&out);
  ASSERT_EQ(rc, 0) << "em-sim up failed:\n" << out;
}

void EmPairTest::TearDown() {
  pair_.reset();
}

}  // namespace test_support
