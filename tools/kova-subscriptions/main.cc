/*
 * Runs the tool unless program_info_option has already settled the call with a result of 0 or
 * more.
 */
#include "platform/program_info.h"
#include "tools/kova-subscriptions/kova_subscriptions_cli.h"

int main(int argc, char **argv) {
  const char *usage = kova_subscriptions_tool::usage_text();
  if (int rc = program_info_option(argc, argv, "kova-subscriptions", usage); rc >= 0) return rc;
  return kova_subscriptions_tool::run(argc, argv);
}
