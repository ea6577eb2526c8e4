// The simulated EM pair (scripts/em-sim) for tests: EM A active in bay 1,
// EM B standby in bay 2, each with its own corosync and pairmirror.
//
// Tests that use it need the host's /run/netns, so they must NOT run in the
// test sandbox: link em_sim_main (testing/sim_main.cc, a plain gtest main)
// instead of the sandbox main, and label them "sim".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace test_support {

class EmPair {
 public:
  // A pair named `name` (EM_SIM_NAME); by default a name unique to this
  // process, so that tests never touch a demo pair or each other. Nothing
  // is started yet.
  explicit EmPair(std::string name = unique_name());
  EmPair(const EmPair &) = delete;
  EmPair &operator=(const EmPair &) = delete;
  // Runs `em-sim down`.
  ~EmPair();

  // `em-sim down` (clears leftovers of an earlier run), then `em-sim up`.
  // Returns em-sim's exit status; its output (stdout and stderr) in *out.
  int up(std::string *out = nullptr);
  int down(std::string *out = nullptr);
  int status(std::string *out = nullptr);
  // Sets EM `em` ('A' or 'B') to "active" or "standby".
  int role(char em, const std::string &role, std::string *out = nullptr);
  // Runs `sh -c cmd` inside EM `em`; returns its exit status, its stdout
  // (and stderr) in *out.
  int exec_on(char em, const std::string &cmd, std::string *out = nullptr);

  // A built program of the EM's own build folder, as the start of a
  // command for exec_on: em-sim exec hands each EM its folder (EM_BUILD)
  // and emulator (EM_RUN, empty when native), so EM A and EM B may run
  // different builds (EM_BUILD_DIR_A, EM_BUILD_DIR_B).
  static std::string program(const std::string &relative) {
    return "$EM_RUN \"$EM_BUILD\"/" + relative;
  }

  const std::string &name() const { return name_; }
  // "<name>A" or "<name>B".
  std::string netns(char em) const { return name_ + em; }

  // "t<pid>n<counter>": short enough for every name em-sim derives.
  static std::string unique_name();

 private:
  int sim(const std::string &args, std::string *out);

  std::string name_;
};

// A fixture whose tests each get a freshly started pair: SetUp fails the
// test when the pair does not come up; TearDown takes it down.
class EmPairTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  int exec_on(char em, const std::string &cmd, std::string *out = nullptr) {
    return pair_->exec_on(em, cmd, out);
  }

  std::unique_ptr<EmPair> pair_;
};

}  // namespace test_support
