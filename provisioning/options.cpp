#include "provisioning/options.h"

#include "db/config.h"
#include "db/webpages.h"
#include "foundation/gstrings.h"
#include "foundation/xml_utils.h"
#include "sipserver/ringtones.h"
#include "web/dict.h"
#include "web/http.h"
#include "web/template_tags.h"
#include "web/text_utils.h"

namespace {

// A translation of the section, else the text itself.
str translated(str const& section, str const& item, str const& language)
{
    str const t = lang_dict4(section, item, language);
    return t.empty() ? item : t;
}

str options(str const& name, str const& current, str const& empty_item, str const& language, str const& section,
    std::vector<str> const& values)
{
    str const field = get_field_text(name);
    str out = str::sprintf("<select id=\"%s\" name=\"%s\" class=\"cCombo\">", str::arg_str(field), str::arg_str(field));
    if (!empty_item.empty())
        out += str::sprintf("<option value=\"\">%s</option>\r\n",
            str::arg_str(get_html_text(translated(section, empty_item, language))));
    // The names come from files an administrator may upload: text, never markup.
    for (str const& v : values)
        out += str::sprintf("<option value=\"%s\"%s>%s</option>\r\n", str::arg_str(get_field_text(v)),
            str::arg_str(v == current ? c_selected : str()),
            str::arg_str(get_html_text(translated(section, v, language))));
    out += "</select>";
    return out;
}

int tag_list_dialplans(http_request& r, str const& tag, str const& file)
{
    session& s = tag_session(r);
    str const empty = tag_field(tag, 2);
    (void)file;
    r.output += get_dialplan_options(s, tag_field(tag, 1), empty, session_var(s, str("lang")));
    return 0;
}

int tag_list_melodies(http_request& r, str const& tag, str const& file)
{
    session& s = tag_session(r);
    str const empty = tag_field(tag, 2);
    (void)file;
    r.output += get_ringtone_options(s, tag_field(tag, 1), empty, session_var(s, str("lang")));
    return 0;
}

} // namespace

std::vector<str> provisioning_dialplan_names()
{
    std::vector<str> names;
    xml_tree const root(web_pages::get_file(str("dialplans.xml")), true);
    str rest = root.get_body();
    while (!rest.empty()) {
        str const segment = xml_tree::get_segment(rest);
        if (segment.empty())
            break;
        xml_tree const plan(segment, true);
        str const name = plan.get_attribute(str("name"));
        if (plan.get_name() == "plan" && !name.empty())
            names.push_back(name);
    }
    return names;
}

str get_dialplan_options(session& s, str const& reference, str const& empty_item, str const& language)
{
    return options(reference.get_field(1, ':'), get_db_val(s, reference), empty_item, language, str("dialplans.xml"),
        provisioning_dialplan_names());
}

str get_ringtone_options(session& s, str const& reference, str const& empty_item, str const& language)
{
    ctrl_settings::setting const id = ctrl_variable_lookup(reference);
    str const current = id != ctrl_settings::not_found ? ctrl_read_registry(id) : get_db_val(s, reference);
    // Intercom tones answer by themselves: nothing an account rings with.
    std::vector<str> tones;
    for (str const& name : ringtone_names()) {
        ringtone_entry e;
        if (find_ringtone_entry(name, e) && !e.intercom)
            tones.push_back(name);
    }
    // The texts are translated from the dictionary of the description in use.
    return options(reference, current, empty_item, language, ctrl_read_registry(ctrl_settings::ring_description), tones);
}

void install_provisioning_tags()
{
    register_template_tag(str("list_dialplans"), tag_list_dialplans);
    register_template_tag(str("list_melodies"), tag_list_melodies);
}
