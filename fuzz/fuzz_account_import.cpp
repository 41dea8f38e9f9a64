// The account CSV of the account list's import, as a domain administrator
// of one domain uploads it, with a second domain beside it: every account
// made is one of a line whose type and names it has (names as the clean-up
// of numbers leaves them), lines without a type or a name make none, and
// no row of the other domain moves.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

#include "accounts/domain.h"
#include "db/tables.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_tables.h"
#include "web/http.h"
#include "webadmin/account_forms.h"

namespace {

void set_up()
{
    if (!fuzz_tables("fuzz_account_import"))
        return;
    // An extension of the other domain, named as the text may name one.
    int const u = users.add_row(false);
    users.set(u, users_domain, str("2"), false, false);
    users.set(u, users_type_name, str("extensions"), true, false);
    int const a = user_alias.add_row(false);
    user_alias.set(a, user_alias_user, str::sprintf("%d", str::arg_int(u)), false, false);
    user_alias.set(a, user_alias_domain, str("2"), false, false);
    user_alias.set(a, user_alias_name, str("200"), true, false);
}

// The rows of domain 2, every column of users and user_alias.
str other_domain()
{
    str out;
    for (int u : users.search_list(users_domain, str("2"), 2147483647, 0, false))
        out += str::sprintf("u%d:", str::arg_int(u)) + users.get(u, users_type_name) + users.get(u, users_type_index);
    for (int a : user_alias.search_list(user_alias_domain, str("2"), 2147483647, 0, false))
        out += str::sprintf("a%d:", str::arg_int(a)) + user_alias.get(a, user_alias_name) +
            user_alias.get(a, user_alias_user);
    return out;
}

// A word of the text (between separators of the CSV and of the name list)
// that the number clean-up of new names turns into the name ("30.0" gives
// "300").
bool import_word_gives(str const& text, str const& name)
{
    int start = 0;
    for (int i = 0; i <= text.length(); i++) {
        unsigned char const c = i < text.length() ? text[i] : ';';
        if (c != ';' && c != ',' && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '"')
            continue;
        if (i > start && purify_telnumber_input(1, text.substr(start, i - start)) == name)
            return true;
        start = i + 1;
    }
    return false;
}

std::set<int> accounts_of_one()
{
    std::set<int> out;
    for (int u : users.search_list(users_domain, str("1"), 2147483647, 0, false))
        out.insert(u);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 4096)
        return 0;
    set_up();
    // Each input starts from an empty domain 1.
    for (int a : user_alias.search_list(user_alias_domain, str("1"), 2147483647, 0, false))
        delete_user_and_aliases(a);
    for (int u : accounts_of_one())
        users.delete_row(u);
    str const input(data, int(size));
    str const theirs = other_domain();

    session s;
    s.type = 1;
    s.vars[str("domain")] = str("1");
    create_accounts_from_csv(input, s);

    fuzz_expect(other_domain() == theirs, "a row of the other domain changed", input);
    for (int u : accounts_of_one()) {
        str const type = users.get(u, users_type_name);
        fuzz_expect(!type.empty(), "an account without a type", input);
        // Each of its names is a cell of the text.
        for (int a : user_alias.search_list(user_alias_user, str::sprintf("%d", str::arg_int(u)), 2147483647, 0, false)) {
            str const name = user_alias.get(a, user_alias_name);
            fuzz_expect(user_alias.get(a, user_alias_domain) == "1", "a name of the account in another domain", input);
            fuzz_expect(!name.empty() && (input.find(name) >= 0 || import_word_gives(input, name)),
                "a name the text does not hold", input, name);
        }
        fuzz_expect(input.find(type) >= 0, "a type the text does not hold", input, type);
    }
    return 0;
}
