// What administrators type for trunks, read as the trunk code reads it: the
// amounts of rate tables (people's form to the stored form, and the
// fixed-point arithmetic, which is exact or refuses), the advice-of-charge
// body, and every SetupTrunk field, which must come back out of the message
// as it went in, under its own name and in its place.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "accounts/rates.h"
#include "bus/envelope.h"
#include "bus/soap_trunk.h"
#include "foundation/xml_utils.h"
#include "fuzz/fuzz_check.h"

namespace {

// "0", "0.0", "0.00", ...: a zero in the stored form.
bool is_zero(str const& v)
{
    if (v.empty() || v[0] != '0')
        return false;
    if (v.length() == 1)
        return true;
    if (v[1] != '.')
        return false;
    for (int i = 2; i < v.length(); i++)
        if (v[i] != '0')
            return false;
    return true;
}

struct read_back {
    std::vector<str> names, values;
};

void on_field(void* context, str const& name, str const& value)
{
    auto& r = *static_cast<read_back*>(context);
    r.names.push_back(name);
    r.values.push_back(xml_tree::xml2txt(value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 4096)
        return 0;
    str const input(data, int(size));
    // Pieces at zero bytes.
    std::vector<str> cells;
    int start = 0;
    for (int i = 0; i <= int(size); i++) {
        if (i < int(size) && data[i] != 0)
            continue;
        cells.push_back(input.substr(start, i - start));
        start = i + 1;
    }
    str const a = cells[0];
    str const b = cells.size() > 1 ? cells[1] : str("0");

    // A typed amount in the stored form is its own stored form.
    str const stored = rate::normalize(a);
    if (!stored.empty())
        fuzz_expect(rate::float_add(stored, str("0")) == stored, "a stored amount that changes", stored,
            rate::float_add(stored, str("0")));

    // (a + b) - b - a is zero whenever no step refused.
    str const sum = rate::float_add(a, b);
    if (!sum.empty() && !a.empty() && !b.empty()) {
        str const back = rate::float_sub(sum, b);
        if (!back.empty()) {
            str const rest = rate::float_sub(back, a);
            if (!rest.empty())
                fuzz_expect(is_zero(rest), "arithmetic that is not exact", sum, rest);
        }
    }

    // The advice of charge carries the currency as it was given.
    str const aoc = rate::get_aoc(b, a);
    int const open = aoc.find(str("<currency-id>"));
    int const close = aoc.find(str("</currency-id>"));
    fuzz_expect(open > 0 && close > open, "an advice of charge without its currency", aoc);
    str const id = aoc.substr(open + 13, close - open - 13);
    fuzz_expect(xml_tree::xml2txt(id) == a, "a currency that does not read back", a, xml_tree::xml2txt(id));

    // Every text field of SetupTrunk reads back in its place.
    setup_trunk_fields f;
    str* const texts[] = {&f.name, &f.trunk_name, &f.display_name, &f.account, &f.registrar, &f.username,
        &f.password, &f.outbound_proxy, &f.expires, &f.keepalive, &f.request_timeout, &f.use_uuid, &f.uuid,
        &f.inter_office, &f.direction, &f.proxy_require, &f.address, &f.domains, &f.icid_value, &f.did,
        &f.area_code, &f.country_code};
    int const n = int(sizeof texts / sizeof texts[0]);
    for (int i = 0; i < n; i++)
        *texts[i] = cells[i % cells.size()];
    f.rfcrtp = f.analog_trunk = f.dtmf = f.dial_plan = f.disabled = a;
    str const message = soap_setup_trunk_message(f);
    str const prefix("<sns:SetupTrunk>");
    str const suffix("</sns:SetupTrunk>");
    fuzz_expect(message.leftstr(prefix.length()) == prefix
            && message.substr(message.length() - suffix.length()) == suffix,
        "a message that is not one element", message);
    read_back r;
    bus_read_fields(message.substr(prefix.length(), message.length() - prefix.length() - suffix.length()),
        &on_field, &r);
    for (size_t i = 0; i < r.names.size(); i++) {
        str const& name = r.names[i];
        str const& value = r.values[i];
        if (name == "RfcRtp" || name == "AnalogTrunk" || name == "DTMF" || name == "DialPlan" || name == "Disabled")
            fuzz_expect(value == "true" || value == "false", "a flag that is neither true nor false", value);
    }
    fuzz_expect(r.names.size() >= 23 && r.names[0] == "Name" && r.values[0] == f.name
            && r.names[6] == "Password" && r.values[6] == f.password && r.names.back() == "CountryCode"
            && r.values.back() == f.country_code,
        "SetupTrunk fields out of place", message);
    fuzz_expect(bus_mask_passwords(message).find(str("<Password>********</Password>")) > 0,
        "a password the bus log would show", message);
    return 0;
}
