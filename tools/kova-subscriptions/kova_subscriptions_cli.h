// kova-subscriptions: create, read, update and delete the event
// subscriptions of kova_events over its command socket.
#pragma once

#include <string>

#include "em_rest/events/kovaEventSubsystem/subscription_record.h"

namespace kova_subscriptions_tool {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDaemonFailure = 1;  // the daemon answered with a failure status
inline constexpr int kExitUsage = 2;          // usage error, or no connection

// Runs the tool; prints to stdout/stderr and returns the exit code.
int run(int argc, char **argv);

// The usage text, ending with a newline.
const char *usage_text();

// The text of a command result of kova_events.
const char *status_text(int status);

// One record, readably or as a JSON object text. Header values are shown
// only with `show_secrets`; otherwise each is replaced by "***".
std::string format_record(const subscription_record &rec, bool with_overrun, bool show_secrets);
std::string format_record_json(const subscription_record &rec, bool with_overrun,
                               bool show_secrets);

}  // namespace kova_subscriptions_tool
