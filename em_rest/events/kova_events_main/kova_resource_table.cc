// The resource and event type table, as constant data. Columns 6 to 13
// (request handlers, access control, descriptors) and the instance counts
// serve the REST interface's request processing, not kova_events, and are
// left empty in this build (see docs/events.md).
#include "em_rest/events/kova_events_main/kova_resource_table.h"

#include <iterator>

namespace {

// Builds the constant table that ties each REST URI to a platform event's three numbers and to the
// function that makes its JSON event. The row helper fills kRows at compile time,
// kova_resource_table exposes the same rows as a list of pointers ending in null, and
// find_kova_resource walks that list. Order is part of the data, because several rows share the
// same three numbers and the earliest one answers for all of them. The static_asserts compare the
// row count and the pointer list with kRows, so a slip in either stops the build instead of
// changing which row a lookup returns.
constexpr kova_resource row(const char *uri, int32_t component_type, int32_t category,
                            int32_t code, kova_create_event_fn create_event,
                            const char *type_name, const char *member_type_name = nullptr) {
  // The initializer is positional: five given values, eight null pointers for columns 6 to 13, the
  // two type names, then a zero count, sixteen in all. A member inserted or moved in kova_resource
  // must be matched here. Because many columns accept nullptr, a shifted list could still compile
  // and leave a type name in the wrong column.
  return kova_resource{uri,     component_type, category, code,    create_event, nullptr,
                       nullptr, nullptr,        nullptr,  nullptr, nullptr,      nullptr,
                       nullptr, type_name,      member_type_name, 0};
}

// Number, uri, component type / category / code, create-event function,
// type name, member type name (collections).
constexpr kova_resource kRows[] = {
    /*  1 */ row("", 7, 0, 0, nullptr, KOVA_SERVICE_ROOT_TYPE),
    /*  2 */ row("/ResourceDirectory", 7, 1, 1, nullptr, "ZelEmResourceDirectory.1.0.0"),
    /*  3 */ row("/Chassis", 7, 0, 0, nullptr, "Collection.2.0.0", "ZelEmChassis.2.1.0"),
    /*  4 */ row("/Chassis/", 7, 50, 50, create_chassis_event, "ZelEmChassis.2.1.0"),
    /*  5 */ row("/MidplaneFru", 11, 50, 51, nullptr, "ZelEmFru.1.1.0"),
    /*  6 */ row("/MidplaneRawFru", 11, 50, 52, nullptr, nullptr),
    /*  7 */ row("/PowerMetrics", 7, 50, 60, create_power_metrics_event, "ZelEmPowerMetrics.2.0.0"),
    /*  8 */ row("/PowerMeter", 7, 0, 0, nullptr, "ZelEmPowerMeter.2.0.0"),
    /*  9 */ row("/ThermalMetrics", 7, 50, 70, create_thermal_metrics_event, "ZelEmThermalMetrics.2.0.0"),
    /* 10 */ row("/AmbientTempModes", 7, 50, 53, nullptr, "ZelEmAmbientTempMode.1.0.0"),
    /* 11 */ row("/BladeBays", 3, 0, 0, nullptr, "Collection.2.0.0", "ZelEmBay.1.1.0"),
    /* 12 */ row("/BladeBays/", 3, 1, 2, create_blade_bay_event, "ZelEmBay.1.1.0"),
    /* 13 */ row("/Blade/", 3, 1, 1, create_blade_event, "ZelEmBlade.1.1.0"),
    /* 14 */ row("/BladeFru/", 3, 1, 3, nullptr, "ZelServerVortelFru.1.0.0"),
    /* 15 */ row("/BladeRawFru/", 3, 1, 4, nullptr, "ZelServerVortelFru.1.0.0"),
    /* 16 */ row("/BladeManager/", 3, 1, 80, create_manager_event, "ZelEmManager.2.0.0"),
    /* 17 */ row("/BladePortMap/", 3, 1, 8, create_blade_port_map_event, "ZelEmBladePortMap.1.0.0"),
    /* 18 */ row("/BladeManagerHealth/", 3, 1, 80, nullptr, nullptr),
    /* 19 */ row("/BladeManagerNICs/", 3, 1, 80, nullptr, "ZelEmEthernetNetworkInterface.2.1.0"),
    /* 20 */ row("/CIManagerBays", 5, 0, 0, nullptr, "Collection.2.0.0", "ZelEmBay.1.1.0"),
    /* 21 */ row("/CIManagerBays/", 5, 1, 2, create_ci_manager_bay_event, "ZelEmBay.1.1.0"),
    /* 22 */ row("/CIManager/", 5, 1, 1, create_ci_manager_event, "ZelEmManager.2.0.0"),
    /* 23 */ row("/CIManagerFru/", 5, 1, 3, nullptr, "ZelCIMFru.1.0.0"),
    /* 24 */ row("/CIManagerRawFru/", 5, 1, 4, nullptr, "ZelCIMFru.1.0.0"),
    /* 25 */ row("/EnclosureManagerBays", 10, 0, 0, nullptr, "Collection.2.0.0", "ZelEmBay.1.1.0"),
    /* 26 */ row("/EnclosureManagerBays/", 10, 1, 2, create_enclosure_manager_bay_event, "ZelEmBay.1.1.0"),
    /* 27 */ row("/EnclosureManager/", 10, 1, 1, create_enclosure_manager_event, "ZelEmEnclosureManager.1.1.0"),
    /* 28 */ row("/EnclosureManagerFru/", 10, 1, 3, nullptr, "ZelEmFru.1.1.0"),
    /* 29 */ row("/EnclosureManagerRawFru/", 10, 1, 4, nullptr, nullptr),
    /* 30 */ row("/EnclosureManagerSwitches/", 10, 1, 90, create_em_switch_event, "ZelEmSwitch.1.0.0"),
    /* 31 */ row("/EnclosureManagerSwitchPortCollection/", 10, 0, 0, nullptr, "Collection.2.0.0", "ZelEmSwitchPort.1.1.0"),
    /* 32 */ row("/EnclosureManagerSwitchPorts/", 10, 1, 91, create_em_switch_port_event, "ZelEmSwitchPort.1.1.0"),
    /* 33 */ row("/EnclosureManagerSwitchPortsLLDPReceive/", 10, 1, 93, nullptr, "ZelEmLLDP.1.1.0"),
    /* 34 */ row("/EnclosureManagerSwitchPortsLLDPSend/", 10, 1, 94, nullptr, "ZelEmLLDP.1.1.0"),
    /* 35 */ row("/EnclosureManagerNICs/", 10, 1, 92, create_em_nic_event, "ZelEmEthernetNetworkInterface.2.1.0"),
    /* 36 */ row("/FanBays", 2, 0, 0, nullptr, "Collection.2.0.0", "ZelEmBay.1.1.0"),
    /* 37 */ row("/FanBays/", 2, 1, 2, create_fan_bay_event, "ZelEmBay.1.1.0"),
    /* 38 */ row("/Fan/", 2, 1, 1, create_fan_event, "ZelEmFan.1.0.0"),
    /* 39 */ row("/FanFru/", 2, 1, 3, nullptr, "ZelFanFru.1.0.0"),
    /* 40 */ row("/FanRawFru/", 2, 1, 4, nullptr, "ZelFanFru.1.0.0"),
    /* 41 */ row("/InterconnectBays", 4, 0, 0, nullptr, "Collection.2.0.0", "ZelEmBay.1.1.0"),
    /* 42 */ row("/InterconnectBays/", 4, 1, 2, create_interconnect_bay_event, "ZelEmBay.1.1.0"),
    /* 43 */ row("/Interconnect/", 4, 1, 1, create_interconnect_event, "ZelEmInterconnect.1.1.0"),
    /* 44 */ row("/InterconnectFru/", 4, 1, 3, nullptr, "ZelEmFru.1.1.0"),
    /* 45 */ row("/InterconnectRawFru/", 4, 1, 4, nullptr, nullptr),
    /* 46 */ row("/InterconnectManager/", 4, 1, 80, create_manager_event, "ZelEmManager.2.0.0"),
    /* 47 */ row("/InterconnectPortMap/", 4, 1, 9, create_interconnect_port_map_event, "ZelEmInterconnectPortMap.1.0.0"),
    /* 48 */ row("/PowerAllocations", 7, 200, 500, create_power_alloc_collection_event, "Collection.2.0.0", "ZelEmPowerAllocation.1.0.0"),
    /* 49 */ row("/PowerAllocations/", 7, 200, 501, create_power_alloc_event, "ZelEmPowerAllocation.1.0.0"),
    /* 50 */ row("/PowerSupplyBays", 1, 0, 0, nullptr, "Collection.2.0.0", "ZelEmBay.1.1.0"),
    /* 51 */ row("/PowerSupplyBays/", 1, 1, 2, create_power_supply_bay_event, "ZelEmBay.1.1.0"),
    /* 52 */ row("/PowerSupply/", 1, 1, 1, create_power_supply_event, "ZelEmPowerSupply.1.1.0"),
    /* 53 */ row("/PowerSupplyFru/", 1, 1, 3, nullptr, "ZelPSFru.1.0.0"),
    /* 54 */ row("/PowerSupplyRawFru/", 1, 1, 4, nullptr, "ZelPSFru.1.0.0"),
    /* 55 */ row("/PowerSupplyInterposerBays", 18, 0, 0, nullptr, "Collection.2.0.0", "ZelEmBay.1.1.0"),
    /* 56 */ row("/PowerSupplyInterposerBays/", 18, 1, 2, create_PSInterposer_bay_event, "ZelEmBay.1.1.0"),
    /* 57 */ row("/PowerSupplyInterposer/", 18, 1, 1, create_PSInterposer_event, "ZelEmPSInterposer.1.0.0"),
    /* 58 */ row("/PowerSupplyInterposerFru/", 18, 1, 3, nullptr, "ZelPSInterposerFru.1.0.0"),
    /* 59 */ row("/PowerSupplyInterposerRawFru/", 18, 1, 4, nullptr, "ZelPSInterposerFru.1.0.0"),
    /* 60 */ row("/FrontPanelBays", 6, 0, 0, nullptr, "Collection.2.0.0", "ZelEmBay.1.1.0"),
    /* 61 */ row("/FrontPanelBays/", 6, 1, 2, create_front_panel_bay_event, "ZelEmBay.1.1.0"),
    /* 62 */ row("/FrontPanel/", 6, 1, 1, create_front_panel_event, "ZelEmFrontPanel.1.1.0"),
    /* 63 */ row("/FrontPanelFru/", 6, 1, 3, nullptr, "ZelEmFru.1.1.0"),
    /* 64 */ row("/FrontPanelRawFru/", 6, 1, 4, nullptr, nullptr),
    /* 65 */ row("/EventService", 7, 200, 0, nullptr, "ZelEmEventService.2.0.0"),
    /* 66 */ row("/EventService/EventSubscriptions", 7, 200, 230, create_subscription_created_event, "Collection.2.0.0", "ZelEmListenerDestination.2.0.0"),
    /* 67 */ row("/EventService/EventSubscriptions/", 7, 200, 231, create_test_event, "ZelEmListenerDestination.2.0.0"),
    /* 68 */ row("/Registries", 7, 0, 0, nullptr, "Collection.2.0.0", "ZelEmMessageRegistry.2.0.0"),
    /* 69 */ row("/Registries/emRegistry", 7, 0, 0, nullptr, "ZelEmMessageRegistry.2.0.0"),
    /* 70 */ row("/UpdateService", 7, 200, 210, create_updateservice_event, "ZelEmUpdateService.1.1.0"),
    /* 71 */ row("/ProcessKey", 7, 0, 0, nullptr, nullptr),
    /* 72 */ row("/AccountService", 7, 200, 220, create_account_service_event, "ZelEmAccountService.2.1.0"),
    /* 73 */ row("/AccountRegistries/emPrivilegeRegistry", 7, 0, 0, nullptr, "ZelEmPrivilegeRegistry.1.0.0"),
    /* 74 */ row("/AccountRegistries/emScopeItemRegistry", 7, 0, 0, nullptr, "ZelEmScopeItemRegistry.1.0.0"),
    /* 75 */ row("/Sessions", 7, 200, 250, create_sessions_event, "Collection.2.0.0", "ZelEmSession.2.0.0"),
    /* 76 */ row("/Sessions/", 7, 200, 251, create_session_event, "ZelEmSession.2.0.0"),
    /* 77 */ row("/Sessions/Nonce", 7, 0, 0, nullptr, nullptr),
    /* 78 */ row("/AccountService/ScopeItems", 7, 0, 0, nullptr, "Collection.2.0.0", "ZelEmScopeItems.1.0.0"),
    /* 79 */ row("/AccountService/ScopeItems/", 7, 1, 1, nullptr, "ZelEmScopeItems.1.0.0"),
    /* 80 */ row("/AccountService/Scopes", 7, 0, 0, nullptr, "Collection.2.0.0", "ZelEmScopes.1.0.0"),
    /* 81 */ row("/AccountService/Scopes/", 7, 1, 1, nullptr, "ZelEmScopes.1.0.0"),
    /* 82 */ row("/AccountService/Privileges", 7, 0, 0, nullptr, "Collection.2.0.0", "ZelEmPrivileges.1.0.0"),
    /* 83 */ row("/AccountService/Privileges/", 7, 1, 1, nullptr, "ZelEmPrivileges.1.0.0"),
    /* 84 */ row("/AccountService/Roles", 7, 0, 0, nullptr, "Collection.2.0.0", "ZelEmRoles.1.0.0"),
    /* 85 */ row("/AccountService/Roles/", 7, 1, 1, nullptr, "ZelEmRoles.1.0.0"),
    /* 86 */ row("/AccountService/Accounts", 7, 0, 0, nullptr, "Collection.2.0.0", "ZelEmManagerAccount.1.0.0"),
    /* 87 */ row("/AccountService/Accounts/", 7, 1, 1, nullptr, "ZelEmManagerAccount.1.0.0"),
    /* 88 */ row("/ConsoleSessions", 7, 200, 260, nullptr, "Collection.2.0.0", "ZelEmSession.2.0.0"),
    /* 89 */ row("/ConsoleSessions/", 7, 200, 261, nullptr, "ZelEmSession.2.0.0"),
    /* 90 */ row("/support-dumps", 7, 200, 240, nullptr, "ZelEmSupportDumpService.1.0.0"),
    /* 91 */ row("/CreateSupportDump", 7, 0, 0, nullptr, "ZelEmSupportDumpService.1.0.0"),
    /* 92 */ row("/Diags/", 7, 0, 0, nullptr, ""),
    /* 93 */ row("/Diags", 7, 0, 0, nullptr, "", ""),
    /* 94 */ row("/Persistent/KeyStores", 7, 1, 0, nullptr, nullptr),
    /* 95 */ row("/Persistent/KeyStores/", 7, 1, 0, nullptr, nullptr),
    /* 96 */ row("/Persistent/Data/", 7, 1, 0, nullptr, nullptr),
    /* 97 */ row("/Volatile/KeyStores", 7, 0, 0, nullptr, nullptr),
    /* 98 */ row("/Volatile/KeyStores/", 7, 0, 0, nullptr, nullptr),
    /* 99 */ row("/Volatile/Data/", 7, 0, 0, nullptr, nullptr),
    /*100 */ row("/MaintenanceLogin", 7, 200, 270, create_maintenance_event, "ZelEmMaintenanceLogin.1.0.0"),
    /*101 */ row("/SecurityService", 7, 0, 0, nullptr, "ZelEmSecuritySettings.1.0.0"),
    /*102 */ row("/SecurityService/SSH", 7, 200, 601, create_ssh_settings_event, "ZelEmSshSettings.1.0.0"),
    /*103 */ row("/SecurityService/TLS", 7, 200, 600, create_tls_settings_event, "ZelEmTlsSettings.1.0.0"),
    /*104 */ row("/SecurityService/SSH/HostKeys", 7, 200, 602, nullptr, "ZelEmSshHostKeyLinks.1.0.0", "ZelEmSshHostKey.1.0.0"),
    /*105 */ row("/SecurityService/SSH/HostKeys/ecdsa", 7, 200, 603, create_ssh_hostkey_ecdsa_event, "ZelEmSshHostKey.1.0.0"),
    /*106 */ row("/SecurityService/SSH/HostKeys/ed25519", 7, 200, 604, create_ssh_hostkey_ed25519_event, "ZelEmSshHostKey.1.0.0"),
    /*107 */ row("/SecurityService/SSH/HostKeys/rsa", 7, 200, 605, create_ssh_hostkey_rsa_event, "ZelEmSshHostKey.1.0.0"),
    /*108 */ row("/SecurityService/TLS/Certs", 7, 200, 606, nullptr, "ZelEmTlsCertificateLinks.1.0.0", "ZelEmX509Certificate.1.0.0"),
    /*109 */ row("/SecurityService/TLS/Certs/ecdsa", 7, 200, 607, create_tls_cert_ecdsa_event, "ZelEmTlsCertificateLinks.1.0.0", "ZelEmX509Certificate.1.0.0"),
    /*110 */ row("/SecurityService/TLS/Certs/rsa", 7, 200, 608, create_tls_cert_rsa_event, "ZelEmTlsCertificateLinks.1.0.0", "ZelEmX509Certificate.1.0.0"),
    /*111 */ row("/SecurityService/LoginBanner", 7, 200, 700, create_login_banner_event, "ZelEmLoginBanner.1.0.0"),
    /*112 */ row("/SystemLog", 0, 0, 0, nullptr, nullptr),
    /*113 */ row("/SecurityLog", 0, 0, 0, nullptr, nullptr),
    /*114 */ row("/ServiceEvents", 7, 200, 800, create_service_events_event, "ZelEmServiceEvents.1.0.0"),
};
// The size of kRows comes from its initializer, so this is where a row added or removed without a
// change to kKovaResourceRows is caught. The numbers in the row comments are not checked by
// anything and have to be renumbered by hand.
static_assert(std::size(kRows) == kKovaResourceRows);

}  // namespace

// Expands to the addresses of ten consecutive rows, so b must be at most the row count minus ten.
// Indexes start at 0 while the row comments start at 1: KOVA_ROWS_10(20) covers kRows[20] to
// kRows[29], which are the rows marked 21 to 30. The argument is pasted in without parentheses, so
// pass a plain literal.
#define KOVA_ROWS_10(b)                                                                    \
  &kRows[b], &kRows[b + 1], &kRows[b + 2], &kRows[b + 3], &kRows[b + 4], &kRows[b + 5],   \
      &kRows[b + 6], &kRows[b + 7], &kRows[b + 8], &kRows[b + 9]

// Eleven groups of ten give 110 pointers, the four single entries bring that to 114, and the
// closing nullptr makes 115, the declared size. When a row is added, its address has to be added
// here before the nullptr as well. The extern declaration in the included header is what gives
// this array external linkage; a constexpr array without it would be private to this translation
// unit. Since it is constant initialized, code that runs during static initialization can already
// read it.
constexpr const kova_resource *kova_resource_table[kKovaResourceRows + 1] = {
    KOVA_ROWS_10(0),  KOVA_ROWS_10(10), KOVA_ROWS_10(20), KOVA_ROWS_10(30),
    KOVA_ROWS_10(40), KOVA_ROWS_10(50), KOVA_ROWS_10(60), KOVA_ROWS_10(70),
    KOVA_ROWS_10(80), KOVA_ROWS_10(90), KOVA_ROWS_10(100), &kRows[110],
    &kRows[111],      &kRows[112],      &kRows[113],      nullptr};

#undef KOVA_ROWS_10

// Every entry points at its own row, in order, and the list ends with null.
static_assert([] {
  // The declared size alone would not notice a forgotten entry, because C++ fills the remaining
  // elements of a short initializer with null and the list would simply end early. Comparing each
  // address with the row of the same index finds that, and also a repeated or swapped group, which
  // could change the first match of a lookup.
  for (int i = 0; i < kKovaResourceRows; ++i)
    if (kova_resource_table[i] != &kRows[i]) return false;
  // Index 114 is the one past the last row. Loops over the table stop only at this null and carry
  // no count, so without it they would read beyond the array.
  return kova_resource_table[kKovaResourceRows] == nullptr;
}());

// Compares the three numbers with each row in table order and stops at the first hit. For example,
// (7, 1, 1) returns "/ResourceDirectory", row 2, although rows 79, 81, 83, 85 and 87 carry the
// same numbers, and (3, 1, 80) returns "/BladeManager/", row 16, ahead of rows 18 and 19. Moving
// rows that share numbers therefore changes results. The returned pointer refers to constant data
// that lives as long as the program, so nobody frees it.
const kova_resource *find_kova_resource(int32_t component_type, int32_t category, int32_t code) {
  // r points at the table's elements, which are themselves pointers, hence the double dereference.
  // The scan is linear, at most 114 comparisons, and needs no lock or setup.
  for (const kova_resource *const *r = kova_resource_table; *r != nullptr; ++r) {
    // All three numbers must agree, because none identifies a resource alone: category 1 with code
    // 1 is "/Blade/" for component type 3 but "/Fan/" for component type 2. Zero is an ordinary
    // value and no wildcard, so (7, 0, 0) matches only rows that hold exactly these numbers, the
    // first being the service root. A hit does not promise an event: (3, 1, 3) finds "/BladeFru/",
    // whose create_event is null, so callers must test that member before calling it.
    if ((*r)->component_type == component_type && (*r)->event_category == category &&
        (*r)->event_code == code)
      return *r;
  }
  // Reached for a combination that no row has, such as (5, 1, 80): component type 5 has rows for
  // category 1 only with codes 1 to 4.
  return nullptr;
}
