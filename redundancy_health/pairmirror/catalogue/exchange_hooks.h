// How the catalogue ends the current exchange. The one case is a bad digest
// file that cannot be removed. It is end_exchange_full of the exchange
// state machine; tests put an observer of their own in its place.
#pragma once

#include <cstdint>

#include "redundancy_health/pairmirror/frame/sync_context.h"

using catalogue_end_exchange_fn = void (*)(sync_context *ctx, uint32_t end_flags,
                                           const char *format, ...);

// Read and written on the sync thread only.
extern catalogue_end_exchange_fn g_catalogue_end_exchange;

