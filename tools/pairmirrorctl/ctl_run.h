// One pairmirrorctl invocation: send the request, print the answer.
#pragma once

#include <cstdio>

#include "tools/pairmirrorctl/ctl_args.h"

namespace pairmirrorctl {

inline constexpr int kExitSuccess = 0;  // success record, or status 0
inline constexpr int kExitFailure = 1;  // failure record, or a rejected command
inline constexpr int kExitError = 2;    // usage or connection error

// Sends `req` and prints the result to `out` (errors to `err`). Returns the
// exit status.
int run(const Request &req, FILE *out, FILE *err);

}  // namespace pairmirrorctl
