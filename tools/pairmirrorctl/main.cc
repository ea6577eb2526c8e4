// pairmirrorctl: sends diagnostic commands and update requests to pairmirror.
#include <cstdio>
#include <string>

#include "platform/program_info.h"
#include "tools/pairmirrorctl/ctl_args.h"
#include "tools/pairmirrorctl/ctl_run.h"

// Lets program_info_option answer first, then parses and runs. A parse error prints its message
// and the usage text to stderr and exits with 2, the same code as a connection error.
int main(int argc, char **argv) {
  if (int rc = program_info_option(argc, argv, "pairmirrorctl", pairmirrorctl::usage()); rc >= 0) {
    return rc;
  }
  pairmirrorctl::Request req;
  std::string error;
  if (!pairmirrorctl::parse_args(argc, argv, &req, &error)) {
    std::fprintf(stderr, "pairmirrorctl: %s\n%s", error.c_str(), pairmirrorctl::usage());
    return pairmirrorctl::kExitError;
  }
  return pairmirrorctl::run(req, stdout, stderr);
}
