// Fixed folders of the EM platform layer. Every simulated EM (and every
// test) gets private copies of these through its own mount namespace.
#pragma once

namespace em_paths {
// Command sockets ("cmd-<id>.sock"), pid files ("<identity>.pid"),
// event-bus receiver sockets ("bus/") and the health file.
inline constexpr const char *kRunDir = "/run/em-platform";
inline constexpr const char *kBusDir = "/run/em-platform/bus";
// Named storage items (area 2).
inline constexpr const char *kStorageDir = "/var/lib/em-platform/storage";
// Per-EM configuration: role, bay, mate, interface, command-socket group.
inline constexpr const char *kConfigFile = "/var/lib/em-platform/em.conf";
// The EM's debug log, written by DbgOutput.
inline constexpr const char *kDebugLog = "/var/log/em-platform/debug.log";
}  // namespace em_paths
