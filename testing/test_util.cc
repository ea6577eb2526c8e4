/*
 * Finds built programs through environment variables, runs shell commands, and offers polling and
 * file helpers. An unset variable falls back to a relative path or, for the emulator, to an empty
 * string that means a native build. program(), program_argv() and time_factor() all follow from
 * that emulator value.
 */
#include "testing/test_util.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_util {

std::string binary(const std::string &relative) {
  const char *dir = std::getenv("EM_BUILD_DIR");
  return std::string(dir ? dir : "..") + "/" + relative;
}

std::string source_dir() {
  const char *dir = std::getenv("EM_SOURCE_DIR");
  return dir ? dir : "../..";
}

std::string emulator() {
  const char *emu = std::getenv("EM_EMULATOR");
  return emu ? emu : "";
}

int time_factor() {
  return emulator().empty() ? 1 : 5;
}

std::string program(const std::string &relative) {
  std::string emu = emulator();
  return emu.empty() ? binary(relative) : emu + " " + binary(relative);
}

std::vector<std::string> program_argv(const std::string &relative) {
  std::vector<std::string> argv;
  // The emulator is one argument here, whereas a shell would split the string from program() at
  // blanks.
  if (!emulator().empty()) argv.push_back(emulator());
  argv.push_back(binary(relative));
  return argv;
}

std::vector<char *> c_argv(std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

int run(const std::string &cmd, std::string *out) {
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = pclose(p);
  if (out) *out = text;
  if (st == -1) return -1;
  // Death by a signal is reported the way a shell does it: SIGKILL, 9, gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition met during the final sleep still counts and
  // a zero limit tests once.
  return cond();
}

std::string read_file(const std::string &path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &content, int mode) {
  {
    // The inner scope closes the stream, so the content is flushed before the mode changes.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  chmod(path.c_str(), mode);
}

bool is_utc_timestamp(const std::string &s) {
  // Each d stands for a digit and other characters must match exactly. Ranges are not checked:
  // 9999-99-99T99:99:99Z passes.
  const std::string form = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != form.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (form[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != form[i]) return false;
  return true;
}

}  // namespace test_util
