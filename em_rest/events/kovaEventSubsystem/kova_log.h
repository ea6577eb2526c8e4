// Debug lines of kova_events. Every line carries the source path of the
// part that writes it: "em_rest/events/kovaEventSubsystem" by default,
// "em_rest/events/kova_events_main" where that target defines
// KOVA_LOG_SOURCE. Levels: 3 error, 4 warning, 6 informational, 150 trace.
#pragma once

#include "platform/dbg.h"

#ifndef KOVA_LOG_SOURCE
#define KOVA_LOG_SOURCE "em_rest/events/kovaEventSubsystem"
#endif

inline constexpr int KOVA_TRACE = 150;

#define KOVA_LOG(level, ...) DbgOutput(KOVA_LOG_SOURCE, __LINE__, __func__, (level), __VA_ARGS__)
