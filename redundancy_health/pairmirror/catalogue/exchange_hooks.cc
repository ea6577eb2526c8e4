/*
 * Points the exchange-ending hook at end_exchange_full from process start.
 */
#include "redundancy_health/pairmirror/catalogue/exchange_hooks.h"

#include "redundancy_health/pairmirror/protocol/end_exchange.h"

catalogue_end_exchange_fn g_catalogue_end_exchange = end_exchange_full;
