// --help and --version, answered the same way by every program we install.
#pragma once

// When argv[1] is exactly "--help" or "--version", writes `usage` or
// "<name> <version>" and a newline to standard output and returns the exit
// status: 0, or 1 when standard output could not be written. Otherwise
// returns -1 and touches nothing, so the caller goes on with its own command
// line. Call from main() before anything else.
int program_info_option(int argc, char *const *argv, const char *name, const char *usage);

// The version of the installed programs ("1.0.0"), from the build.
const char *program_version();
