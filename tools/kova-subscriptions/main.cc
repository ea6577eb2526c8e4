#include "tools/kova-subscriptions/kova_subscriptions_cli.h"

int main(int argc, char **argv) { return kova_subscriptions_tool::run(argc, argv); }
