// pm-replace [--id N] [--private] DST: replaces the replicated file DST with
// standard input through pairmirror. Exit status: 0 done on both EMs, 3 done
// here only, 1 not done, 2 usage or no daemon.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/program_info.h"
#include "tools/pm-replace/replace_file.h"

namespace {

constexpr const char *kUsage =
    "usage: pm-replace [--id N] [--private] DST < content\n"
    "Replaces the replicated file DST with standard input through pairmirror\n"
    "(command server N, default 2006); --private keeps the file private.\n"
    "Exit status: 0 replaced on both EMs, 3 on this EM only, 1 not replaced,\n"
    "2 usage error or no daemon.\n";

}  // namespace

int main(int argc, char **argv) {
  // A negative result means carry on; zero or more is the exit status to return at once.
  if (int rc = program_info_option(argc, argv, "pm-replace", kUsage); rc >= 0) return rc;
  int id = 2006;
  bool is_private = false;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (std::strcmp(argv[i], "--private") == 0) {
      is_private = true;
    } else if (std::strcmp(argv[i], "--id") == 0 && i + 1 < argc) {
      id = std::atoi(argv[++i]);
    } else {
      // Moving i past argc ends the loop and makes the check below fail, so an unknown option, or
      // --id with no value after it, leads to the usage text.
      i = argc + 1;
    }
  }
  // Exactly one argument must remain. With "--id 7 /a", argc is 4 and the loop stops at i = 3,
  // which passes.
  if (i != argc - 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Reads to end of input before the replacement starts. Stream buffer iterators skip no
  // whitespace, so the bytes arrive unchanged; empty input yields an empty file.
  std::string content((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  pm_replace::Result r = pm_replace::replace_file(argv[i], content, is_private, id);
  switch (r.outcome) {
    case pm_replace::Outcome::kDoneOnBoth:
      std::printf("replaced on both EMs\n");
      return 0;
    case pm_replace::Outcome::kDoneHereOnly:
      std::printf("replaced on this EM only: %s\n", r.reason.c_str());
      return 3;
    case pm_replace::Outcome::kNotDone:
      std::fprintf(stderr, "pm-replace: not replaced: %s\n", r.reason.c_str());
      return 1;
    case pm_replace::Outcome::kNoDaemon:
      std::fprintf(stderr, "pm-replace: %s\n", r.reason.c_str());
      return 2;
  }
  // Reached only if outcome holds none of the listed values.
  return 2;
}
