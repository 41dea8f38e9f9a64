#include "callcontrol/call_table.h"

#include <ctime>

#include "accounts/numbers.h"
#include "callcontrol/calls.h"
#include "callcontrol/pending.h"
#include "db/tables.h"
#include "foundation/xml_utils.h"
#include "sip/from_to_spec.h"

namespace {

// One cell of a row: its label and column; no column stands for the row id.
struct cell {
    char const* label;
    str const* column;
};

struct row {
    char const* start;
    cell cells[6];
};

char const* const row_end = "</td></tr>\r\n";
char const* const cobj_row = "<tr><td colspan=\"2\">";
char const* const leg_row_first = "<tr><td width=\"50\"></td><td>";
char const* const leg_row = "<tr><td></td><td>";

row const cobj_rows[] = {
    {cobj_row, {{"cobj", nullptr}, {"domain", &cobj_domain}, {"cid", &cobj_cid}}},
    {cobj_row, {{"state", &cobj_state}, {"primary_leg", &cobj_primary_leg}}},
    {cobj_row, {}},
    {cobj_row, {{"from", &cobj_from}, {"to", &cobj_to}}},
    {cobj_row, {{"segment_start", &cobj_segment_start}, {"segment_type", &cobj_segment_type}}},
    {cobj_row,
        {{"duration_ivr", &cobj_duration_ivr}, {"duration_ring", &cobj_duration_ring},
            {"duration_talk", &cobj_duration_talk}}},
    {cobj_row, {{"hold_start", &cobj_hold_start}, {"duration_hold", &cobj_duration_hold}}},
    {cobj_row, {{"termination_reason", &cobj_termination_reason}}},
    {cobj_row, {{"ivr_type", &cobj_ivr_type}, {"ivr_user", &cobj_ivr_user}, {"ivr_extension", &cobj_ivr_extension}}},
    {cobj_row, {{"ivr_state", &cobj_ivr_state}}},
    {cobj_row, {{"lang", &cobj_lang}, {"ivr_files", &cobj_ivr_files}}},
    {cobj_row,
        {{"ivr_var1", &cobj_ivr_var1}, {"ivr_var2", &cobj_ivr_var2}, {"ivr_var3", &cobj_ivr_var3},
            {"ivr_var4", &cobj_ivr_var4}, {"ivr_var5", &cobj_ivr_var5}, {"ivr_var6", &cobj_ivr_var6}}},
    {cobj_row, {{"clip", &cobj_clip}}},
    {cobj_row, {{"loop", &cobj_loop}, {"history", &cobj_history}, {"diversion", &cobj_diversion}}},
    {cobj_row, {{"cmc", &cobj_cmc}, {"priority", &cobj_priority}}},
};

row const leg_rows[] = {
    {leg_row_first, {{"leg", nullptr}, {"reference", &leg_reference}, {"call_id", &leg_call_id}}},
    {leg_row, {{"extension", &leg_extension}, {"trunk", &leg_trunk}}},
    {leg_row, {{"registration", &leg_registration}}},
    {leg_row, {{"inbound", &leg_inbound}, {"from", &leg_from}, {"to", &leg_to}}},
    {leg_row, {{"state", &leg_state}}},
    {leg_row, {{"start", &leg_start}, {"connect", &leg_connect}}},
    {leg_row, {{"dtmf_digits", &leg_dtmf_digits}, {"dtmf_stamp", &leg_dtmf_stamp}}},
    {leg_row, {{"connect_symbol", &leg_connect_symbol}}},
    {leg_row, {{"group_party", &leg_group_party}}},
    {leg_row,
        {{"charge_user", &leg_charge_user}, {"charge_remote_party", &leg_charge_remote_party},
            {"charge_price", &leg_charge_price}, {"charge_duration", &leg_charge_duration},
            {"charge_cost", &leg_charge_cost}}},
    {leg_row, {{"secure", &leg_secure}, {"codec", &leg_codec}}},
    {leg_row, {{"tap", &leg_tap}, {"listener", &leg_listener}}},
    {leg_row, {{"source", &leg_source}}},
    {leg_row, {{"rec", &leg_rec}}},
    {leg_row, {{"picture", &leg_picture}}},
    {leg_row, {{"dp_prio", &leg_dp_prio}}},
    {leg_row, {{"tapi", &leg_tapi}}},
};

template <int N> void add_rows(str& out, table const& t, int id, row const (&rows)[N])
{
    for (row const& r : rows) {
        out += r.start;
        for (int i = 0; i < 6 && r.cells[i].label; i++) {
            if (i > 0)
                out += ' ';
            out += r.cells[i].label;
            out += '=';
            if (r.cells[i].column)
                out += xml_tree::txt2xml(t.get(id, *r.cells[i].column));
            else
                out += cobj_decimal(id);
        }
        out += row_end;
    }
}

} // namespace

str call_html_table()
{
    str out;
    for (int c : cobjs.search_list(2147483647, 0, false)) {
        add_rows(out, cobjs, c, cobj_rows);
        for (int l : legs.search_list(leg_reference, cobj_decimal(c), 2147483647, 0, false))
            add_rows(out, legs, l, leg_rows);
    }
    return out;
}

int search_callid(int domain, str const& call_id, str const& from_tag, str const& to_tag)
{
    for (int leg : legs.search_list(leg_sip_id, call_id, 2147483647, 0, false))
        if (cobjs.get(legs.get(leg, leg_reference).value(), cobj_domain).value() == domain)
            return leg;
    return 0;
}

int call_add_adrbook(int cobj, int user, int domain, int days)
{
    from_to_spec const from(cobjs.get(cobj, cobj_from));
    sip_uri const& uri = from.addr_spec();
    if (uri.get_parameter(str("user")) != "phone")
        return 0;
    str const number = uri.get_user();
    if (number.empty())
        return 0;
    str const global = get_global_number(domain, number);
    str const d = cobj_decimal(domain);
    str const u = user != 0 ? cobj_decimal(user) : str();
    int const found = adrbook.search(adrbook_number, global, adrbook_domain, d, adrbook_user, u);
    if (found != 0)
        return found;
    str expires;
    if (days > 0) {
        time_t const t = time(nullptr) + time_t(days) * 86400;
        tm g {};
        gmtime_r(&t, &g);
        expires = str(g.tm_year + 1900, 4) + str(g.tm_mon + 1, 2) + str(g.tm_mday, 2);
    }
    int const id = adrbook.add_row(false);
    if (id == 0)
        return 0;
    adrbook.set(id, adrbook_domain, d, false, false);
    if (user != 0)
        adrbook.set(id, adrbook_user, u, false, false);
    adrbook.set(id, adrbook_number, global, false, false);
    adrbook.set(id, adrbook_display_number, number, false, false);
    adrbook.set(id, adrbook_expires, expires, true, true);
    return id;
}
