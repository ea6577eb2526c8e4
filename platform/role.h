// EM role and identity, read from the per-EM configuration file
// (em_paths::kConfigFile; format in docs/platform.md). The file is re-read
// when it changes, so a failover needs no restart.
#pragma once

#include <cstddef>

extern "C" {
// Non-zero on the active EM.
int this_em_is_active(void);
// Number of the other EM, and this EM's bay number (1 or 2).
int get_my_mate_em_num(void);
int get_local_em_bay_num(void);
// Writes the default network interface name. Returns non-zero on success.
int get_ifname(char *buf, int size, int unused1, int unused2);
// Writes the current UTC time as text ("%Y-%m-%dT%H:%M:%SZ").
void getGmTimeasStr(int size, char *buf);
// Tells the platform that replicated item `item` (0..13) changed. Records
// the call in the debug log. Returns 0.
int use_replicated_data(int item, int flags);
// Writes a health status for subscription overruns (3 in overrun, 1 none)
// to "<run dir>/kova_overrun_health" and the debug log.
void rpc_set_subscription_overrun_health_status(int status);
}
