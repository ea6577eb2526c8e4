// The process of kova_events: start-up, then the intake loop.
#pragma once

// Registered with daemon_create under "kova_events_d". Never returns; a
// fatal start-up condition aborts after a level-3 line.
[[noreturn]] void kova_events_daemon_main(void);

// daemon_create's entry point: runs kova_events_daemon_main.
int kova_events_daemon_entry(int argc, char **argv);
