// The create-event functions of the resource table. The rows they serve
// differ only in their data (URI, numbers, type name), so every ordinary
// function is the same builder; the subscription-created and test events
// differ in how they pick the event type (docs/events.md).
#include <type_traits>

#include "platform/kovaobjs/event_builder.h"
#include "platform/kovaobjs/kovaobjs.h"

#define KOVA_RESOURCE_EVENT(name, rule)                                                \
  json_object *name(const kova_resource *row, const void *em_event, uint32_t len,      \
                    const char *event_id) {                                            \
    return kova_build_resource_event(row, em_event, len, event_id, kova_type_rule::rule); \
  }

KOVA_RESOURCE_EVENT(create_chassis_event, from_record)
KOVA_RESOURCE_EVENT(create_power_metrics_event, from_record)
KOVA_RESOURCE_EVENT(create_thermal_metrics_event, from_record)
KOVA_RESOURCE_EVENT(create_blade_bay_event, from_record)
KOVA_RESOURCE_EVENT(create_blade_event, from_record)
KOVA_RESOURCE_EVENT(create_manager_event, from_record)
KOVA_RESOURCE_EVENT(create_blade_port_map_event, from_record)
KOVA_RESOURCE_EVENT(create_ci_manager_bay_event, from_record)
KOVA_RESOURCE_EVENT(create_ci_manager_event, from_record)
KOVA_RESOURCE_EVENT(create_enclosure_manager_bay_event, from_record)
KOVA_RESOURCE_EVENT(create_enclosure_manager_event, from_record)
KOVA_RESOURCE_EVENT(create_em_switch_event, from_record)
KOVA_RESOURCE_EVENT(create_em_switch_port_event, from_record)
KOVA_RESOURCE_EVENT(create_em_nic_event, from_record)
KOVA_RESOURCE_EVENT(create_fan_bay_event, from_record)
KOVA_RESOURCE_EVENT(create_fan_event, from_record)
KOVA_RESOURCE_EVENT(create_interconnect_bay_event, from_record)
KOVA_RESOURCE_EVENT(create_interconnect_event, from_record)
KOVA_RESOURCE_EVENT(create_interconnect_port_map_event, from_record)
KOVA_RESOURCE_EVENT(create_power_alloc_collection_event, from_record)
KOVA_RESOURCE_EVENT(create_power_alloc_event, from_record)
KOVA_RESOURCE_EVENT(create_power_supply_bay_event, from_record)
KOVA_RESOURCE_EVENT(create_power_supply_event, from_record)
KOVA_RESOURCE_EVENT(create_PSInterposer_bay_event, from_record)
KOVA_RESOURCE_EVENT(create_PSInterposer_event, from_record)
KOVA_RESOURCE_EVENT(create_front_panel_bay_event, from_record)
KOVA_RESOURCE_EVENT(create_front_panel_event, from_record)
KOVA_RESOURCE_EVENT(create_subscription_created_event, added)
KOVA_RESOURCE_EVENT(create_test_event, from_argument)
KOVA_RESOURCE_EVENT(create_updateservice_event, from_record)
KOVA_RESOURCE_EVENT(create_account_service_event, from_record)
KOVA_RESOURCE_EVENT(create_sessions_event, from_record)
KOVA_RESOURCE_EVENT(create_session_event, from_record)
KOVA_RESOURCE_EVENT(create_maintenance_event, from_record)
KOVA_RESOURCE_EVENT(create_ssh_settings_event, from_record)
KOVA_RESOURCE_EVENT(create_tls_settings_event, from_record)
KOVA_RESOURCE_EVENT(create_ssh_hostkey_ecdsa_event, from_record)
KOVA_RESOURCE_EVENT(create_ssh_hostkey_ed25519_event, from_record)
KOVA_RESOURCE_EVENT(create_ssh_hostkey_rsa_event, from_record)
KOVA_RESOURCE_EVENT(create_tls_cert_ecdsa_event, from_record)
KOVA_RESOURCE_EVENT(create_tls_cert_rsa_event, from_record)
KOVA_RESOURCE_EVENT(create_login_banner_event, from_record)
KOVA_RESOURCE_EVENT(create_service_events_event, from_record)

#undef KOVA_RESOURCE_EVENT

// Each definition above must match the table's function type.
static_assert(std::is_same_v<decltype(&create_chassis_event), kova_create_event_fn>);
