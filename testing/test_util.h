// Small helpers shared by tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace test_util {

// Path of a built program (EM_BUILD_DIR from ctest, else the cwd's parent
// build tree), e.g. binary("redundancy_health/pairmirror/pairmirror").
std::string binary(const std::string &relative);
// Source tree root (EM_SOURCE_DIR).
std::string source_dir();

// The emulator that runs this build's programs (EM_EMULATOR from ctest:
// qemu-arm on the armhf build), empty on a native build.
std::string emulator();
// How many times longer work takes here than natively: 1 on a native build,
// 5 under the emulator. Tests that shorten a daemon's seconds multiply them
// by it, so that work that does not follow that clock (a TLS handshake
// within a transfer time limit) still fits in them.
int time_factor();
// A built program as the start of a shell command: binary(relative),
// behind the emulator on a cross build.
std::string program(const std::string &relative);
// The same as an argument vector for exec/posix_spawn (argv[0] first).
std::vector<std::string> program_argv(const std::string &relative);
// Pointers into `args` (which must outlive them) and a final null.
std::vector<char *> c_argv(std::vector<std::string> &args);

// Runs `cmd` through /bin/sh, returns its exit status (-1 if it could not be
// run) and its standard output in *out when given.
int run(const std::string &cmd, std::string *out = nullptr);

// Polls `cond` every 20 ms until it holds or `limit` passes.
bool wait_for(const std::function<bool()> &cond,
              std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string read_file(const std::string &path);

// True for a UTC time stamp "YYYY-MM-DDTHH:MM:SSZ".
bool is_utc_timestamp(const std::string &s);
void write_file(const std::string &path, const std::string &content, int mode = 0644);

}  // namespace test_util
