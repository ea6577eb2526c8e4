// pairmirrorctl: sends diagnostic commands and update requests to pairmirror.
#include <cstdio>
#include <string>

#include "tools/pairmirrorctl/ctl_args.h"
#include "tools/pairmirrorctl/ctl_run.h"

int main(int argc, char **argv) {
  pairmirrorctl::Request req;
  std::string error;
  if (!pairmirrorctl::parse_args(argc, argv, &req, &error)) {
    std::fprintf(stderr, "pairmirrorctl: %s\n%s", error.c_str(), pairmirrorctl::usage());
    return pairmirrorctl::kExitError;
  }
  return pairmirrorctl::run(req, stdout, stderr);
}
