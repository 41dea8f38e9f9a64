#include "features/group_display.h"

#include "db/tables.h"
#include "sip/from_to_spec.h"
#include "sip/sip_uri.h"

str substitute_template(str const& text, std::map<char, str> const& letters)
{
    str result;
    int i = 0;
    while (i < text.length()) {
        int const dollar = text.substr(i).find(str("$"));
        if (dollar < 0) {
            result += text.substr(i);
            break;
        }
        result += text.substr(i, dollar);
        int const at = i + dollar + 1;
        if (at < text.length()) {
            char const c = static_cast<char>(text[at]);
            if (c == '$') {
                result += "$";
            } else {
                auto const found = letters.find(c);
                if (found != letters.end())
                    result += found->second;
            }
        }
        i = at + 1;
    }
    return result;
}

str get_display_style(int cobj, str const& display, str const& style)
{
    str const from_text = cobjs.get(cobj, cobj_from);
    from_to_spec from(from_text);
    str const own = from.display_name();
    str const user = from.addr_spec().get_user();
    str shown;
    if (style == "display") {
        shown = own.empty() ? display : str::sprintf("%s (%s)", display, own);
    } else if (style == "name") {
        shown = display;
    } else if (style == "number") {
        shown = user.empty() ? display : str::sprintf("%s (%s)", display, user);
    } else if (style == "cmc1") {
        str const cmc = cobjs.get(cobj, cobj_cmc);
        if (cmc.empty())
            return from_text;
        shown = str::sprintf("%s (%s)", own, cmc);
    } else if (style.empty() || style == "id") {
        return from_text;
    } else {
        std::map<char, str> const letters = {{'f', user},
            {'t', from_to_spec(cobjs.get(cobj, cobj_to)).addr_spec().get_user()}, {'g', display},
            {'c', cobjs.get(cobj, cobj_cmc)}};
        shown = substitute_template(style, letters);
    }
    from.set_display_name(shown);
    return from.angle_content();
}
