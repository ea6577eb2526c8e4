#include "platform/program_info.h"

#include <cstdio>
#include <cstring>

#ifndef EM_PAIR_VERSION
#error "EM_PAIR_VERSION must be defined by the build"
#endif

const char *program_version() {
  return EM_PAIR_VERSION;
}

int program_info_option(int argc, char *const *argv, const char *name, const char *usage) {
  if (argc < 2 || argv[1] == nullptr) return -1;
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(usage, stdout);
  } else if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s %s\n", name, program_version());
  } else {
    return -1;
  }
  // A full or closed standard output is a failure, as for any other tool.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
