#include "bus/soap_trunk.h"

#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap_vocab.h"

namespace {

str const soap_trunk_c_true("true");

// "true" in any letter case: the SIP-server end tests these so.
bool any_case_true(str const& v) { return v.length() == 4 && v.tolower() == soap_trunk_c_true; }

} // namespace

str soap_setup_trunk_message(setup_trunk_fields const& f)
{
    using namespace soap;
    str b = c_setup_trunk_start;
    bus_add_text(b, c_name_start, c_name_end, f.name);
    bus_add_text(b, c_trunk_name_start, c_trunk_name_end, f.trunk_name);
    bus_add_text(b, c_display_name_start, c_display_name_end, f.display_name);
    bus_add_text(b, c_account_start, c_account_end, f.account);
    bus_add_text(b, c_registrar_start, c_registrar_end, f.registrar);
    bus_add_text(b, c_username_start, c_username_end, f.username);
    bus_add_text(b, c_password_start, c_password_end, f.password);
    bus_add_text(b, c_outbound_start, c_outbound_end, f.outbound_proxy);
    bus_add_text(b, c_expires_start, c_expires_end, f.expires);
    bus_add_text(b, c_keep_start, c_keep_end, f.keepalive);
    bus_add_text(b, c_request_timeout_start, c_request_timeout_end, f.request_timeout);
    bus_add_bool(b, c_rfcrtp_start, c_rfcrtp_end, any_case_true(f.rfcrtp));
    bus_add_bool(b, c_analog_trunk_start, c_analog_trunk_end, any_case_true(f.analog_trunk));
    bus_add_bool(b, c_dtmf_start, c_dtmf_end, any_case_true(f.dtmf));
    // Free texts the SIP-server end compares as they stand: escaped, not
    // normalised, so that nothing it relies on changes.
    bus_add_text(b, c_use_uuid_start, c_use_uuid_end, f.use_uuid);
    bus_add_text(b, c_uuid_start, c_uuid_end, f.uuid);
    bus_add_text(b, c_interoffice_start, c_interoffice_end, f.inter_office);
    bus_add_bool(b, c_dialplan_start, c_dialplan_end, f.dial_plan == soap_trunk_c_true);
    if (!f.direction.empty())
        bus_add_text(b, c_direction_start, c_direction_end, f.direction);
    if (!f.disabled.empty())
        bus_add_bool(b, c_disable_start, c_disable_end, f.disabled == soap_trunk_c_true);
    if (!f.proxy_require.empty())
        bus_add_text(b, c_proxyrequire_start, c_proxyrequire_end, f.proxy_require);
    if (!f.address.empty())
        bus_add_text(b, c_address_start, c_address_end, f.address);
    bus_add_text(b, c_domains_start, c_domains_end, f.domains);
    bus_add_text(b, c_icid_value_start, c_icid_value_end, f.icid_value);
    bus_add_text(b, c_did_start, c_did_end, f.did);
    bus_add_text(b, c_area_code_start, c_area_code_end, f.area_code);
    bus_add_text(b, c_country_code_start, c_country_code_end, f.country_code);
    if (f.trust_line == soap_trunk_c_true)
        bus_add_bool(b, c_trust_line_start, c_trust_line_end, true);
    b += c_setup_trunk_end;
    return b;
}

void soap_setup_trunk_output(setup_trunk_fields const& f) { soap_send(soap_setup_trunk_message(f)); }

void soap_delete_trunk_output(str const& name)
{
    using namespace soap;
    str b = c_delete_trunk_start;
    bus_add_text(b, c_name_start, c_name_end, name);
    b += c_delete_trunk_end;
    soap_send(b);
}

void soap_reregister_trunk_output(str const& name)
{
    using namespace soap;
    str b = c_reregister_trunk_start;
    bus_add_text(b, c_name_start, c_name_end, name);
    b += c_reregister_trunk_end;
    soap_send(b);
}
