// em-event end to end on the sandbox's event bus: a listener prints what a
// sender puts on the bus, and stops after --count events or --timeout.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "redundancy_health/pairmirror/protocol/fault_event.h"
#include "testing/test_util.h"

namespace {

std::string tool() {
  return test_util::program("tools/em-event/em-event");
}

// A running `em-event listen ...`, started once it has registered.
class Listener {
 public:
  // Reading the first line blocks until the tool has registered or ended, so events sent after
  // ready() holds have a receiver waiting.
  explicit Listener(const std::string &args) {
    pipe_ = popen((tool() + " listen " + args).c_str(), "r");
    if (pipe_) first_line_ = read_line();
  }
  // pclose waits for the child, even when a failed assertion leaves the test early. The --timeout
  // given to each listener bounds that wait.
  ~Listener() {
    if (pipe_) pclose(pipe_);
  }
  bool ready() const { return first_line_.rfind("# listening", 0) == 0; }
  // Returns one line with its newline, or an empty string at the end of the output. It blocks
  // while the listener is running and silent.
  std::string read_line() {
    char buf[4096];
    return pipe_ && std::fgets(buf, sizeof buf, pipe_) ? buf : "";
  }
  // Waits for the end; returns the exit status.
  int finish() {
    // Needs an open pipe, hence the ready() assertions before it. Clearing pipe_ afterwards keeps
    // the destructor from closing it again.
    int st = pclose(pipe_);
    pipe_ = nullptr;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  FILE *pipe_ = nullptr;
  std::string first_line_;
};

TEST(EmEventTool, ListenerPrintsWhatSendPuts) {
  Listener listener("--count 3 --timeout 30");
  ASSERT_TRUE(listener.ready());

  std::string fault_file = "/tmp/fault.bin";
  auto rec = fault_event_wire::encode(2, REPL_STATUS_FAULT);
  test_util::write_file(fault_file, std::string(rec.begin(), rec.end()));

  // The em_event lengths are five 4-byte header fields, the JSON and a closing NUL: 20 + 7 + 1 =
  // 28 for {"a":1}, and 20 + 2 + 1 = 23 for the default {}.
  const struct {
    std::string args;
    std::string printed;
  } cases[] = {
      {"--category 200 --code-in-cat 231 --component 7 --argument 4 --json '{\"a\":1}'",
       "0x40000101 len=28 em_event category=200 code=231 component_type=7 instance=0 "
       "argument=4 json={\"a\":1}\n"},
      {"--code 0x80000702 --raw-file " + fault_file,
       "0x80000702 len=1036 replication_fault mate=2 id=0x000F0018 status=4 "
       "(REPL_STATUS_FAULT)\n"},
      {"--code 0x40000002 --word12 9",
       "0x40000002 len=23 em_event category=0 code=0 "
       "component_type=0 instance=9 argument=0 json={}\n"},
  };
  for (const auto &c : cases) {
    std::string out;
    ASSERT_EQ(test_util::run(tool() + " send " + c.args + " 2>&1", &out), 0) << out;
    EXPECT_EQ(out, "sent " + c.printed);
    // Reading after each send keeps the two in step. The third event meets --count 3, so the
    // listener ends by itself with 0.
    EXPECT_EQ(listener.read_line(), c.printed) << c.args;
  }
  EXPECT_EQ(listener.finish(), 0);
}

// The event outside the mask is sent first. If it got through, it would be the line read below and
// would also use up --count 1.
TEST(EmEventTool, MaskSelectsClasses) {
  Listener faults("--mask 0x80000000 --count 1 --timeout 30");
  ASSERT_TRUE(faults.ready());
  ASSERT_EQ(test_util::run(tool() + " send --code 0x40000101 >/dev/null"), 0);
  ASSERT_EQ(test_util::run(tool() + " send --code 0x80000001 --raw-file /dev/null >/dev/null"), 0);
  EXPECT_EQ(faults.read_line(), "0x80000001 len=0 raw\n");
  EXPECT_EQ(faults.finish(), 0);
}

TEST(EmEventTool, TimeOutAndBadUsage) {
  // The deadline has passed at the first check, so the listener ends with 1 without trying to
  // receive.
  Listener idle("--count 1 --timeout 0");
  ASSERT_TRUE(idle.ready());
  EXPECT_EQ(idle.finish(), 1);

  // Each entry fails before the bus is used: no command, a missing value, a number above 32 bits,
  // trailing text, fields mixed with a raw file, an unknown option, a count below 1, an unknown
  // command.
  const char *bad[] = {
      "",
      "send --code",
      "send --code 0x1FFFFFFFF",
      "send --category 12x",
      "send --category 1 --raw-file /dev/null",
      "send --colour red",
      "listen --count 0",
      "shout",
  };
  for (const char *args : bad)
    EXPECT_EQ(test_util::run(tool() + " " + args + " 2>/dev/null"), 2) << args;
  // The options are well formed here and only the file cannot be opened, so the status is 1 rather
  // than 2.
  EXPECT_EQ(test_util::run(tool() + " send --raw-file /nonexistent 2>/dev/null"), 1);
}

}  // namespace
