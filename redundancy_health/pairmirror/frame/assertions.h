// pairmirror's checks are the platform's checked calls (platform/checked.h)
// and the checked lock guard (platform/checked_lock.h):
// a failed check sends its "EXCEPTION: ..." line to DbgOutput only (never
// to the private log or the flight recorder) under pairmirror's source path,
// and aborts.
#pragma once

#include "redundancy_health/pairmirror/frame/log_source.h"

#define EM_CHECK_SOURCE kPairmirrorSourcePath
#include "platform/checked.h"
#include "platform/checked_lock.h"
