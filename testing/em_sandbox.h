// Private namespaces for tests that touch the EM's fixed paths.
#pragma once

namespace em_sandbox {

// Folders that get a fresh tmpfs inside the sandbox.
inline constexpr const char *kPrivateDirs[] = {
    "/tmp",
    "/run",
    "/dev/shm",
    "/mnt/part.persistent",
    "/var/lib/em-platform",
    "/var/log/em-platform",
    "/var/lib/corosync",
    "/var/log/corosync",
};

// Moves the calling process into a new mount and network namespace: the
// folders above become private empty tmpfs mounts, "lo" is up, and
// /mnt/part.persistent holds the replicated-area roots. Must be called
// before any thread starts. Everything made here disappears with the
// process, however it ends. Exits with a message when not run as root.
void enter();

// Empties the debug log. Fuzz targets whose code logs call it before every
// input, so each input starts alike and the log's tmpfs does not fill.
void clear_debug_log();

}  // namespace em_sandbox
