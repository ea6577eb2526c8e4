// kova_events' checks are the platform's checked calls (platform/checked.h)
// and the checked lock guard (platform/checked_lock.h), under the source
// path of the part that checks (kova_log.h).
#pragma once

#include "em_rest/events/kovaEventSubsystem/kova_log.h"

#define EM_CHECK_SOURCE KOVA_LOG_SOURCE
#include "platform/checked.h"
#include "platform/checked_lock.h"
