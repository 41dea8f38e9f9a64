// Menu bar tags: one tag lists every entry of a bar as pairs of an item
// (with an optional condition) and a link; the entry whose item equals a
// session variable is drawn selected. header1 and header2 draw tab pictures
// that depend on the neighbours' selection, the v4 forms cells and links.

#include <vector>

#include "db/tables.h"
#include "foundation/utils_text.h"
#include "web/http.h"
#include "web/template_builtin.h"
#include "web/web_hooks.h"

namespace {

str const c_menu_section("menu");

struct entry_spec {
    str item, condition;
};

// item, then after the first "/" the condition; text after a second "/"
// is ignored.
entry_spec split_spec(str const& spec)
{
    int const slash = spec.find(str("/"));
    if (slash < 0)
        return {spec, str()};
    str const rest = spec.substr(slash + 1);
    int const second = rest.find(str("/"));
    return {spec.leftstr(slash), second < 0 ? rest : rest.leftstr(second)};
}

bool selected_by(session const& s, str const& variable, str const& item)
{
    str const* v = find_session_var(s, variable);
    return v && *v == item;
}

str menu_label(http_request& r, str const& item, bool item_when_untranslated)
{
    str const t = r.lang_dict(c_menu_section, item);
    return t.empty() && item_when_untranslated ? item : t;
}

struct tab_pictures {
    char const* sel1;
    char const* sel2;
    char const* sel0;
    char const* slice2;
    char const* slice1;
    char const* class2;
    char const* class1;
};

constexpr tab_pictures main_tabs {"img/main_sel1.gif", "img/main_sel2.gif", "img/main_sel0.gif", "img/main_slice2.gif",
    "img/main_slice1.gif", "menuText2", "menuText1"};
constexpr tab_pictures sub_tabs {"img/sub_sel1.gif", "img/sub_sel2.gif", "img/sub_sel0.gif", "img/sub_slice2.gif",
    "img/sub_slice1.gif", "submenuText2", "submenuText1"};

void draw_tab(str& out, tab_pictures const& t, bool prev, bool sel, str const& link, str const& label)
{
    char const* left = sel && !prev ? t.sel1 : prev && !sel ? t.sel2 : t.sel0;
    out += str::sprintf("<td><img src=\"%S\"></td><td background=\"%S\"><a href=\"%s\"><span "
                        "class=\"%S\"><nobr>%s</nobr></span></a></td>",
        str::arg_cstr(left), str::arg_cstr(sel ? t.slice2 : t.slice1), str::arg_str(get_field_text(link)),
        str::arg_cstr(sel ? t.class2 : t.class1), str::arg_str(get_field_text(label)));
}

void close_tabs(str& out, tab_pictures const& t, bool last_selected)
{
    if (last_selected)
        out += str::sprintf("<td><img src=\"%S\"></td>", str::arg_cstr(t.sel2));
}

// The pairs of the main menu, fields 2, 3, 4 ... of the tag, with the
// common entry rules applied; draw(item, link, selected) for each entry.
template <class Draw> void main_entries(http_request& r, str const& tag, Draw&& draw)
{
    session const& s = tag_session(r);
    str const variable = tag_field(tag, 1);
    for (int k = 2;; k += 2) {
        entry_spec const e = split_spec(tag_field(tag, k));
        str const link = tag_field(tag, k + 1);
        if (!e.condition.empty() && !r.get_profile(e.condition, str()))
            continue;
        if (e.item.empty() || link.empty())
            return;
        draw(e.item, link, selected_by(s, variable, e.item));
    }
}

// The fields of a text as a list that the sub-menu tags may extend.
std::vector<str> fields_from(str const& text)
{
    std::vector<str> out;
    for (int i = 0;; i++) {
        str const f = text.get_field(i, ' ');
        if (f.empty())
            return out;
        out.push_back(f);
    }
}

// The sub-menu's list: "$" entries expand, "#" entries are queue labels.
// draw(label, link, selected) for each entry drawn.
template <class Draw> void sub_entries(http_request& r, str const& tag, bool v4, Draw&& draw)
{
    session& s = tag_session(r);
    str const variable = tag_field(tag, 1);
    std::vector<str> list = fields_from(tag_rest(tag, 2));
    int const account = session_number(s, str("id"));
    for (size_t next = 0; next < list.size();) {
        str const spec = list[next];
        str const link = next + 1 < list.size() ? list[next + 1] : str();
        if (spec.empty() || link.empty())
            return;
        next += 2;
        entry_spec const e = split_spec(spec);
        if (!e.condition.empty() && !r.get_profile(e.condition, str()))
            continue;
        if (e.item.empty())
            return;
        if (e.item[0] == '$') {
            str const what = e.item.substr(1);
            bool const extension =
                account != 0 && template_services.is_extension && template_services.is_extension(account);
            if (what == "acds" && extension && template_services.extension_parm) {
                for (str const& q :
                    utils::split_set(template_services.extension_parm(account, extensions_show_acds), ' ')) {
                    if (q.empty())
                        continue;
                    list.push_back(str("#") + q);
                    list.push_back(link + str("?sq=") + q);
                }
            } else if (v4 && what == "wac" && account != 0 && template_services.extension_parm &&
                template_services.extension_parm(account, extensions_showwac) == "true") {
                list.push_back(str("#WAC"));
                list.push_back(link);
            }
            continue;
        }
        if (e.item[0] == '#') {
            str const label = e.item.substr(1);
            str const* v = find_session_var(s, variable);
            int const queue = session_number(s, str("queue"));
            bool selected = false;
            if ((!v || v->empty()) && queue != 0 && template_services.find_user)
                selected = queue == template_services.find_user(session_number(s, str("domain")), label);
            draw(label, link, selected);
            continue;
        }
        draw(menu_label(r, e.item, true), link, selected_by(s, variable, e.item));
    }
}

} // namespace

int tag_header1(http_request& r, str const& tag, str const&)
{
    str out;
    bool prev = false;
    main_entries(r, tag, [&](str const& item, str const& link, bool sel) {
        draw_tab(out, main_tabs, prev, sel, link, menu_label(r, item, false));
        prev = sel;
    });
    close_tabs(out, main_tabs, prev);
    r.output += out;
    return 0;
}

int tag_header1_v4(http_request& r, str const& tag, str const&)
{
    // Written straight into the page: every page of the administration
    // draws this bar, and the pieces around the names are fixed.
    str& out = r.output;
    char const gap[] = "                              ";
    main_entries(r, tag, [&](str const& item, str const& link, bool sel) {
        out += sel ? "<td class=\"sel_tab_menu_start\"><img border=\"0\" src=\"img/sel_"
                   : "<td class=\"tab_menu_start\"><img border=\"0\" src=\"img/";
        out += get_field_text(link.get_field(0, '.'));
        out += ".gif\" valign=\"bottom\" /></td>";
        out += gap;
        out += sel ? "<td class=\"sel_tab_menu_middle\"><a class=\"top_nav\" href=\""
                   : "<td class=\"tab_menu_middle\"><a class=\"top_nav\" href=\"";
        out += get_field_text(link);
        out += "\"><nobr>";
        out += get_field_text(menu_label(r, item, true));
        out += "</nobr></a></td>";
        out += gap;
        out += sel ? "<td class=\"sel_tab_menu_end\"><img src=\"img/sel_tab_end.gif\" /></td>"
                   : "<td class=\"tab_menu_end\"><img src=\"img/tab_end.gif\" /></td>";
    });
    return 0;
}

int tag_header2(http_request& r, str const& tag, str const&)
{
    str out;
    bool prev = false;
    sub_entries(r, tag, false, [&](str const& label, str const& link, bool sel) {
        draw_tab(out, sub_tabs, prev, sel, link, label);
        prev = sel;
    });
    close_tabs(out, sub_tabs, prev);
    r.output += out;
    return 0;
}

int tag_header2_v4(http_request& r, str const& tag, str const&)
{
    str out;
    sub_entries(r, tag, true, [&](str const& label, str const& link, bool) {
        out += str::sprintf("<a class=\"subnav\" href=\"%s\"><img src=\"%S\" height=\"8\" width=\"7\" />%s</a>",
            str::arg_str(get_field_text(link)), str::arg_cstr("img/pointer.png"), str::arg_str(get_field_text(label)));
    });
    r.output += out;
    return 0;
}
