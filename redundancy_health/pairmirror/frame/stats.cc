/*
 * Defines the one set of activity counters, zeroed by value-initialisation.
 */
#include "redundancy_health/pairmirror/frame/stats.h"

sync_stats stats{};
