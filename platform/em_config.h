// The per-EM configuration file (em_paths::kConfigFile): "key=value" lines.
// Keys: role=active|standby, bay=1|2, mate=2|1, ifname=NAME and the
// optional cmd_group=NAME. Blank lines and lines starting with '#' are
// ignored; spaces around keys and values are trimmed. See docs/platform.md.
#pragma once

#include <string>

// The value of `key`, or `fallback` when the file or the key is missing.
// Re-reads the file whenever its inode, size or modification time changed,
// so a rewritten file (a failover) takes effect without a restart.
// Thread-safe.
std::string em_config_value(const char *key, const char *fallback);
