// Page and system information tags: brand texts, the configuration
// document, help links, buttons, the user's photo, links back to the page,
// widths, daily maxima, the page's permission and a pending alias removal.
// Every value goes into the page escaped for where it lands.

#include "db/config.h"
#include "db/config_document.h"
#include "db/languages.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"
#include "web/dict.h"
#include "web/http.h"
#include "web/template_builtin.h"
#include "web/web_hooks.h"

namespace {

using cs = ctrl_settings;

str var_text(session const& s, char const* name)
{
    str const* v = find_session_var(s, str(name));
    return v ? *v : str();
}

// scheme, host, "/", the file and "?auth=basic" with the suffix.
str link_text(http_request& r, str const& tag)
{
    session const& s = tag_session(r);
    str file = tag_field(tag, 1);
    if (file.empty())
        file = var_text(s, "filename");
    return var_text(s, "scheme") + var_text(s, "host") + str("/") + file + str("?auth=basic") + tag_field(tag, 2);
}

// An address for a picture: relative, or over http or https. Anything else
// (a script or data address) is not put into the page.
bool picture_address(str const& address)
{
    int const colon = address.find(str(":"));
    if (colon < 0)
        return true;
    int const slash = address.find(str("/"));
    if (slash >= 0 && slash < colon)
        return true;
    str const scheme = address.leftstr(colon).tolower();
    return scheme == "http" || scheme == "https";
}

} // namespace

int tag_product(http_request& r, str const&, str const&)
{
    r.output += get_field_text(ctrl_read_registry(cs::app_product));
    return 0;
}

int tag_xml_config(http_request& r, str const&, str const&)
{
    // The whole configuration is for the system administrator alone.
    if (tag_session(r).type != 0)
        return 0;
    r.output += get_html_text(serialize_config_for_page());
    return 0;
}

str oem_text(str const& key)
{
    cs::setting id;
    if (key == "copyright")
        id = cs::app_footer;
    else if (key == "login")
        id = cs::app_login_text;
    else if (key == "web")
        id = cs::app_link;
    else if (key == "help")
        id = cs::app_help;
    else
        return str();
    return get_field_text(ctrl_read_registry(id));
}

int tag_oem(http_request& r, str const& tag, str const&)
{
    r.output += oem_text(tag_field(tag, 1));
    return 0;
}

int tag_help(http_request& r, str const& tag, str const&)
{
    str const key = tag_field(tag, 1);
    str const link = help_find(key);
    if (link.empty())
        return 0;
    str const image = tag_field(tag, 2);
    str const label = get_field_text(r.lang_dict(str(), tag_field(tag, 3)));
    // Without an image ("-") the link is its text, which a screen reader
    // and a keyboard user find as any other link.
    if (image.empty() || image == "-") {
        r.output += str::sprintf("<!-- Help Item %s --><a class=\"help\" href=\"%s\" target=\"_blank\">%s</a>",
            str::arg_str(get_field_text(key)), str::arg_str(get_field_text(link)), str::arg_str(label));
        return 0;
    }
    r.output += str::sprintf("<!-- Help Item %s --><a href=\"%s\" target=\"_blank\"><img src=\"%s\" alt=\"%s\" /></a>",
        str::arg_str(get_field_text(key)), str::arg_str(get_field_text(link)), str::arg_str(get_field_text(image)),
        str::arg_str(label));
    return 0;
}

int tag_button(http_request& r, str const& tag, str const&)
{
    session& s = tag_session(r);
    str const label = lang_dict2(str("button"), tag_field(tag, 1), var_text(s, "langsel"));
    str const name = get_field_text(tag_field(tag, 2));
    str out = str::sprintf("<input type=\"submit\" class=\"cSubmit\" value=\"%s\" name=\"%s\" id=\"%s\"",
        str::arg_str(get_field_text(label)), str::arg_str(name), str::arg_str(name));
    str const tabindex = tag_field(tag, 3);
    if (!tabindex.empty())
        out += str::sprintf(" tabindex=\"%s\"", str::arg_str(get_field_text(tabindex)));
    str const onclick = tag_field(tag, 4);
    if (!onclick.empty())
        out += str::sprintf(onclick.rightstr(1) == ")" ? " onclick=\"return %s;\"" : " onclick=\"return %s();\"",
            str::arg_str(get_field_text(onclick)));
    out += str(" />");
    r.output += out;
    return 0;
}

int tag_userphoto(http_request& r, str const&, str const&)
{
    session& s = tag_session(r);
    int const account = session_number(s, str("id"));
    if (account == 0 || !template_services.extension_parm)
        return 0;
    str picture = template_services.extension_parm(account, extensions_picture);
    if (picture.empty())
        return 0;
    str const marker("{x-pre-http}");
    int const at = picture.find(marker);
    if (at >= 0)
        picture = picture.leftstr(at) + var_text(s, "host") + picture.substr(at + marker.length());
    if (!picture_address(picture))
        return 0;
    r.output += str::sprintf("<img src=\"%s\">", str::arg_str(get_field_text(picture)));
    return 0;
}

int tag_link(http_request& r, str const& tag, str const&)
{
    r.output += get_field_text(link_text(r, tag));
    return 0;
}

int tag_xml_link(http_request& r, str const& tag, str const&)
{
    r.output += xml_tree::txt2xml(link_text(r, tag));
    return 0;
}

int tag_web_width(http_request& r, str const& tag, str const&)
{
    int const width = ctrl_read_registry(cs::web_width).value();
    r.output += str::sprintf("%d", str::arg_int(width - tag_field(tag, 1).value()));
    return 0;
}

int tag_max_calls(http_request& r, str const& tag, str const&)
{
    int const n = template_services.calls_max ? template_services.calls_max(tag_field(tag, 1)) : 0;
    r.output += str::sprintf("%d", str::arg_int(n));
    return 0;
}

int tag_max_registrations(http_request& r, str const&, str const&)
{
    int const n = template_services.registrations_max ? template_services.registrations_max() : 0;
    r.output += str::sprintf("%d", str::arg_int(n));
    return 0;
}

int tag_permission(http_request& r, str const& tag, str const&)
{
    str const role = tag_field(tag, 1);
    int const type = tag_session(r).type;
    bool const allowed = type == 0 || ((role == "domain" || role == "user") && type == 1) ||
        (role == "user" && type == 2) || (role == "console" && type == 3);
    if (!allowed)
        r.status = 403;
    return 0;
}

int tag_delete_user_alias(http_request& r, str const&, str const&)
{
    session& s = tag_session(r);
    auto const i = s.vars.find(str("delalias"));
    if (i == s.vars.end())
        return 0;
    int const alias = i->second.value();
    // Removed before acting: a reload of the page does not delete twice.
    s.vars.erase(i);
    // An alias of another domain is not the domain administrator's to remove.
    bool const allowed = user_alias.has_row(alias) &&
        (s.type == 0 ||
            (s.type == 1 && user_alias.get(alias, user_alias_domain).value() == session_number(s, str("domain"))));
    if (!allowed) {
        log_msg(log_group::web, 2,
            str::sprintf("delete_user_alias: alias %d refused to this session", str::arg_int(alias)));
        return 0;
    }
    if (template_services.delete_user_alias)
        template_services.delete_user_alias(alias);
    return 0;
}
