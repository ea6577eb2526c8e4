// This run's event-identifier prefix and its stored value.
#pragma once

#include <cstdint>

inline constexpr const char *KOVA_EVENT_PREFIX_ITEM = "next_nv_kova_event_id";

// The prefix for this run from the stored value (if `have_stored`) and the
// bay number: stored -1 gives the bay; else the smallest value above the
// stored one with the parity of the bay (stored + 2 or stored + 1); no
// stored value gives the bay.
int64_t next_kova_event_prefix(bool have_stored, int64_t stored, int bay);

// Reads "next_nv_kova_event_id", sets event_id_prefix from it and the bay
// number (logging "KOVA event prefix defaulted to %lld" when nothing
// usable was stored).
void init_next_nv_kova_event_id(void);
// Stores event_id_prefix (8 bytes, little-endian).
void write_next_nv_kova_event_id_to_file(void);
