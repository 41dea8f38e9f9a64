#pragma once
// The call-control end's trunk messages: SetupTrunk with the whole trunk,
// DeleteTrunk with its name, each posted to the SIP-server half.

#include "foundation/str.h"

// The 28 texts of SetupTrunk. The SIP-server half keeps its trunks under
// `name` (the row id in decimal).
struct setup_trunk_fields {
    str name, trunk_name, display_name, account, registrar, username, password, outbound_proxy, address,
        keepalive, rfcrtp, analog_trunk, dtmf, use_uuid, request_timeout, domains, uuid, proxy_require, expires,
        icid_value, direction, did, country_code, area_code, disabled, inter_office, dial_plan, trust_line;
};

// SetupTrunk, its elements in the order the SIP-server end expects: Name,
// TrunkName, DisplayName, Account, Registrar, Username, Password,
// OutboundProxy, Expires, Keepalive, RequestTimeout, RfcRtp, AnalogTrunk,
// DTMF, UseUUID, UUID, InterOffice, DialPlan, then Direction, Disabled,
// ProxyRequire and Address when not empty, then Domains, IcidValue, DID,
// AreaCode, CountryCode, and TrustLine "true" only when the trunk takes its
// line value without the provider's address. Every value is escaped, and
// the on/off fields (RfcRtp, AnalogTrunk, DTMF, DialPlan, Disabled) are sent
// as "true" or "false": no stored text can add an element. The bus log
// masks Password.
str soap_setup_trunk_message(setup_trunk_fields const& f);
void soap_setup_trunk_output(setup_trunk_fields const& f);
// DeleteTrunk with the Name element.
void soap_delete_trunk_output(str const& name);
// ReregisterTrunk with the Name element: the trunk registers again at once.
void soap_reregister_trunk_output(str const& name);
