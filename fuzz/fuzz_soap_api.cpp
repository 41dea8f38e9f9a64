// A SOAP post of the management API through its dispatcher and operations,
// first from an address that is not trusted and has no session, then from a
// trusted one (the system administrator), on tables with two domains, an
// extension, a trunk and a dial plan. Properties: the untrusted post
// changes no row of any table; every answer is an envelope; the status is
// one the dispatcher gives. The trusted post's changes are undone after
// each input, so that each input starts from the same rows.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "db/tables.h"
#include "foundation/xml_utils.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_tables.h"
#include "web/http.h"
#include "webadmin/soap_api.h"

namespace {

table* const soap_tables[] = {&domains, &domain_alias, &users, &user_alias, &extensions, &trunks, &dial_plan,
    &dial_plan_entry, &hunts, &hoots, &acds, &callingcards, &adrbook, &rates, &login, &macs};

using rows_of = std::map<int, std::map<str, str>>;

std::vector<rows_of> snapshot()
{
    std::vector<rows_of> out;
    for (table* t : soap_tables) {
        rows_of& rows = out.emplace_back();
        for (int id = t->first(); id != 0; id = t->next(id))
            t->get(id, rows[id]);
    }
    return out;
}

// The rows as they were: new ones deleted, changed and deleted ones set
// back.
void restore(std::vector<rows_of> const& before)
{
    size_t i = 0;
    for (table* t : soap_tables) {
        rows_of const& rows = before[i++];
        std::vector<int> extra;
        for (int id = t->first(); id != 0; id = t->next(id))
            if (!rows.count(id))
                extra.push_back(id);
        for (int id : extra)
            t->delete_row(id);
        for (auto const& [id, values] : rows) {
            std::map<str, str> now;
            if (t->has_row(id))
                t->get(id, now);
            if (now != values) {
                for (auto const& [column, value] : now)
                    if (!values.count(column))
                        t->set(id, column, str(), false, false);
                t->set(id, values);
            }
        }
    }
}

void set_up()
{
    if (!fuzz_tables("fuzz_soap_api"))
        return;
    for (int d : {1, 2}) {
        int const a = domain_alias.add_row(false);
        domain_alias.set(a, domain_alias_domain, str::sprintf("%d", str::arg_int(d)), false, false);
        domain_alias.set(a, domain_alias_name, d == 1 ? str("one.test") : str("two.test"), false, false);
        int const u = users.add_row(false);
        str const user = str::sprintf("%d", str::arg_int(u));
        users.set(u, users_domain, str::sprintf("%d", str::arg_int(d)), false, false);
        users.set(u, users_type_name, str("extensions"), false, false);
        int const e = extensions.add_row(false);
        extensions.set(e, extensions_sip_password, str("secret-40"), false, false);
        users.set(u, users_type_index, str::sprintf("%d", str::arg_int(e)), false, false);
        int const n = user_alias.add_row(false);
        user_alias.set(n, user_alias_user, user, false, false);
        user_alias.set(n, user_alias_domain, str::sprintf("%d", str::arg_int(d)), false, false);
        user_alias.set(n, user_alias_name, str("40"), false, false);
        users.set(u, users_alias, str::sprintf("%d", str::arg_int(n)), false, false);
    }
    int const t = trunks.add_row(false);
    trunks.set(t, trunks_type, str("gateway"), false, false);
    int const p = dial_plan.add_row(false);
    dial_plan.set(p, dial_plan_name, str("plan"), false, false);
}

void check_answer(int status, str const& answer, str const& in)
{
    fuzz_expect(status == 0 || status == 200 || status == 500, "a status the dispatcher gives", in,
        str::sprintf("%d", str::arg_int(status)));
    if (answer.empty())
        return;
    xml_tree const root(answer, true);
    str const name = root.get_name();
    int const colon = name.find(str(":"));
    fuzz_expect((colon >= 0 ? name.substr(colon + 1) : name) == str("Envelope"), "an answer is an envelope", in,
        answer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 8192)
        return 0;
    set_up();
    static std::vector<rows_of> const start = snapshot();
    str const in(data, int(size));

    session nobody;
    int status = 0;
    str reason, answer;
    soap_on_http(nobody, false, 4, in, status, reason, answer);
    check_answer(status, answer, in);
    fuzz_expect(snapshot() == start, "a post from an untrusted address changed a row", in);

    session none;
    status = 0;
    answer = str();
    soap_on_http(none, true, 4, in, status, reason, answer);
    check_answer(status, answer, in);
    restore(start);
    return 0;
}
