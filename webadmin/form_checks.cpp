#include "webadmin/form_checks.h"

#include <climits>

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/utils_text.h"
#include "foundation/xml_utils.h"

namespace {

str const white(" \t\r\n");

// What a name or a caller typed stays text in the XML.
str x(str const& text) { return xml_tree::txt2xml(text); }

str check_reply(int code, str const& explanation)
{
    return str::sprintf("<?xml version=\"1.0\"?>\r\n<params><code>%d</code><explanation>%s</explanation></params>\r\n",
        str::arg_int(code), str::arg_str(explanation));
}

str result_set(str const& entries) { return str("<?xml version=\"1.0\"?>\r\n<ResultSet>") + entries + str("</ResultSet>\r\n"); }

bool begins_with(str const& text, str const& input)
{
    return text.length() >= input.length() && text.leftstr(input.length()) == input;
}

str lowered(str const& text)
{
    str out;
    for (int i = 0; i < text.length(); i++) {
        int const c = text[i];
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return out;
}

int known(str const& name, str const& domain)
{
    int const d = domain.value();
    return d > 0 && domain.is_number() ? find_user(d, name.strip(white), false) : 0;
}

str alias_column(int account, str const& column)
{
    return user_alias.get(users.get(account, users_alias).value(), column);
}

// The entries of the domain's accounts of one type whose alias name begins
// with the input.
template <class F> str suggest(str const& input, str const& domain, char const* type, F const& entry)
{
    str entries;
    if (!domain.is_number())
        return result_set(entries);
    for (int account : users.search_list(users_domain, domain, users_type_name, str(type), INT_MAX, 0, false)) {
        if (begins_with(alias_column(account, user_alias_name), input))
            entries += entry(account, x(alias_column(account, user_alias_display_name)));
    }
    return result_set(entries);
}

str name_only(int, str const& display) { return str("<L><N>") + display + str("</N></L>"); }

} // namespace

str ajax_verify_extension(str const& name, str const& domain)
{
    return known(name, domain) ? check_reply(200, c_already_exists) : check_reply(404, c_not_found);
}

str ajax_verify_service_flag(str const& name, str const& domain)
{
    int const account = known(name, domain);
    return account && users.get(account, users_type_name) == "srvflags" ? check_reply(200, c_ok) : check_reply(404, c_not_found);
}

str ajax_verify_agents(str const& list, str const& domain)
{
    // Runs of blanks separate like one: an empty word is skipped, never
    // taken for the end of the list, so no name after it goes unchecked.
    for (str const& item : utils::split_list(list, ' ')) {
        if (item.empty())
            continue;
        str const word = item.strip(white);
        if (!known(word, domain))
            return str::sprintf("<?xml version=\"1.0\"?>\r\n<params><code>%d</code><explanation>%s</explanation>"
                                "<extension>%s</extension></params>\r\n",
                str::arg_int(404), str::arg_str(c_not_found), str::arg_str(x(word)));
    }
    return check_reply(200, c_ok);
}

str ajax_suggest_extension(str const& input, str const& domain)
{
    return suggest(input, domain, "extensions", [](int account, str const& display) {
        int const ext = users.get(account, users_type_index).value();
        return str::sprintf("<L><N>%s</N><F>%s</F><D>%s</D></L>", str::arg_str(display),
            str::arg_str(x(extensions.get(ext, extensions_first_name))),
            str::arg_str(x(extensions.get(ext, extensions_last_name))));
    });
}

str ajax_suggest_aa(str const& input, str const& domain) { return suggest(input, domain, "attendants", name_only); }

str ajax_suggest_conference(str const& input, str const& domain)
{
    return suggest(input, domain, "conferences", name_only);
}

str ajax_suggest_sf(str const& input, str const& domain)
{
    return suggest(input, domain, "srvflags", [](int account, str const& display) {
        return str::sprintf("<L><N>%s</N><D>%s</D></L>", str::arg_str(display),
            str::arg_str(x(srvflags.get(users.get(account, users_type_index).value(), srvflags_display))));
    });
}

str ajax_suggest_ivr(str const& input, str const& domain) { return suggest(input, domain, "ivrnodes", name_only); }

str ajax_list_speed_dials(str const& input, str const& domain)
{
    str entries("<L><code>Codes in Use</code></L>");
    if (!domain.is_number())
        return result_set(entries);
    for (int row : adrbook.search_list(adrbook_domain, domain, INT_MAX, 0, false)) {
        str const speed = adrbook.get(row, adrbook_speed);
        if (input == "8" ? begins_with(speed, str("*")) : begins_with(speed, input))
            entries += str("<L><code>") + x(speed) + str("</code></L>");
    }
    return result_set(entries);
}

str ajax_search_adrbook(str const& input, str const& domain, str const& account)
{
    str entries;
    if (!domain.is_number())
        return result_set(entries);
    str const owner = user_alias.get(users.get(account.value(), users_alias).value(), user_alias_user);
    str const low = lowered(input);
    for (int row : adrbook.search_list(adrbook_domain, domain, adrbook_user, owner, INT_MAX, 0, false)) {
        str const first = adrbook.get(row, adrbook_first_name), last = adrbook.get(row, adrbook_last_name);
        if (begins_with(lowered(first), low) || begins_with(lowered(last), low))
            entries += str::sprintf("<L><N>%s</N><F>%s</F><D>%s</D></L>", str::arg_str(x(adrbook.get(row, adrbook_number))),
                str::arg_str(x(first)), str::arg_str(x(last)));
    }
    return result_set(entries);
}

str ajax_search_accounts(str const& input, str const& domain, str const&)
{
    str entries;
    if (input.empty() || !domain.is_number())
        return result_set(entries);
    str const low = lowered(input);
    for (int account : users.search_list(users_domain, domain, INT_MAX, 0, false)) {
        str const type = users.get(account, users_type_name);
        str first, display;
        if (type == "extensions") {
            int const ext = users.get(account, users_type_index).value();
            first = extensions.get(ext, extensions_first_name);
            display = extensions.get(ext, extensions_last_name);
        } else
            display = get_canonical_display_name(account);
        str const name = alias_column(account, user_alias_name);
        if (begins_with(lowered(first), low) || begins_with(lowered(display), low) || begins_with(lowered(name), low))
            entries += str::sprintf("<L><N>%s</N><F>%s</F><D>%s</D><T>%s</T></L>", str::arg_str(x(name)),
                str::arg_str(x(first)), str::arg_str(x(display)), str::arg_str(x(type)));
    }
    return result_set(entries);
}
