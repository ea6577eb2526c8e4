// Event identifiers ("%lld-%lld", overrun form "%lldo-%lld") and queue keys.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t KOVA_EVENT_ID_SIZE = 42;  // at most 41 characters

// Writes the next ordinary identifier, or with `overrun` the next overrun
// identifier, into `event_id` (KOVA_EVENT_ID_SIZE bytes). Returns 0.
// Thread-safe (event_id_mutex).
int get_kova_event_id(char *event_id, bool overrun);

// The next 64-bit queue key. Thread-safe (key_mutex).
int64_t on_get_key(void);

// Restarts the three counters at 1 (start-up and tests only).
void reset_kova_event_counters(void);
