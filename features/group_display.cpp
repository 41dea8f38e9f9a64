#include "features/group_display.h"

#include "db/tables.h"
#include "sip/from_to_spec.h"
#include "sip/sip_uri.h"

str substitute_template(str const& templ, std::map<char, str> const& letters)
{
    str out;
    int const n = templ.length();
    char const* const p = templ.cbuffer();
    int done = 0;
    for (int i = 0; i < n; i++) {
        if (p[i] != '$')
            continue;
        out += templ.substr(done, i - done);
        if (i + 1 < n) {
            char const c = p[i + 1];
            if (c == '$')
                out += '$';
            else if (auto it = letters.find(c); it != letters.end())
                out += it->second;
        }
        i++;
        done = i + 1 < n ? i + 1 : n;
    }
    if (done < n)
        out += templ.substr(done, n - done);
    return out;
}

str get_display_style(int call_object, str const& group_name, str const& style)
{
    str const text = cobjs.get(call_object, cobj_from);
    from_to_spec from(text);
    str const own = from.display_name();
    str name;
    if (style == "display") {
        name = own.empty() ? group_name : str::sprintf("%s (%s)", group_name, own);
    } else if (style == "name") {
        name = group_name;
    } else if (style == "number") {
        str const user = from.addr_spec().get_user();
        name = user.empty() ? group_name : str::sprintf("%s (%s)", group_name, user);
    } else if (style == "cmc1") {
        str const cmc = cobjs.get(call_object, cobj_cmc);
        if (cmc.empty())
            return text;
        name = str::sprintf("%s (%s)", own, cmc);
    } else if (style == "id" || style.empty()) {
        return text;
    } else {
        from_to_spec const to(cobjs.get(call_object, cobj_to));
        std::map<char, str> const letters {{'f', from.addr_spec().get_user()}, {'t', to.addr_spec().get_user()},
            {'g', group_name}, {'c', cobjs.get(call_object, cobj_cmc)}};
        name = substitute_template(style, letters);
    }
    // The name always in quotes, whatever the caller's From had.
    from.set_display_name(str());
    if (name.empty())
        return from.angle_content();
    str out = from_to_spec::quoted_display_name(name, true);
    out += ' ';
    out += from.angle_content();
    return out;
}
