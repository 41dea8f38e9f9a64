#include "provisioning/pnp.h"

#include <list>

#include "accounts/numbers.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "foundation/mutex.h"
#include "foundation/trace.h"
#include "foundation/xml_utils.h"
#include "runtime/bindings.h"
#include "runtime/udp.h"
#include "sip/enum.h"
#include "sipserver/pnp.h"
#include "web/text_utils.h"

std::map<str, pnp_entry> pnp_entries;
std::map<str, str> pnp_macs;
std::vector<str> pnp_ua;

namespace {

constinit never_destroyed<mutex> pnp_lock;

str const c_plug_and_play("plug-and-play");

// The children of an element's raw body, one by one.
template <class F> void each_child(str const& body, F const& f)
{
    str rest = body;
    while (!rest.strip(str::lws).empty()) {
        str const segment = xml_tree::get_segment(rest);
        xml_tree const child(segment, true);
        if (!child.get_name().empty())
            f(child);
    }
}

std::vector<str> split(str const& text, char sep)
{
    std::vector<str> out;
    int start = 0;
    for (int i = 0; i <= int(text.length()); i++)
        if (i == int(text.length()) || text[i] == sep) {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

str lower_name(xml_tree const& e) { return e.get_name().tolower(); }

void parameter_step(xml_tree const& element, pnp_entry const& entry)
{
    str const name = element.get_attribute(str("name"));
    if (name.empty())
        return;
    int const row = pnp_parms.first(pnp_parm_name, name);
    if (row) {
        pnp_parms.set(row, pnp_parm_active, str::t, true, true);
        return;
    }
    str value, display;
    each_child(element.get_body(), [&](xml_tree const& c) {
        str const n = lower_name(c);
        if (n == str("value"))
            value = c.get_content();
        else if (n == str("display"))
            display = c.get_content();
    });
    if (display.empty())
        return;
    if (entry.vendor.empty()) {
        if (log_check_condition(log_group::general, 2))
            log_add_message(log_group::general, 2, str::sprintf("No vendor specified for parameter %s", str::arg_str(display)));
        return;
    }
    int const added = pnp_parms.add_row(false);
    pnp_parms.set(added, pnp_parm_name, name, false, false);
    pnp_parms.set(added, pnp_parm_value, value, false, false);
    pnp_parms.set(added, pnp_parm_display, display, false, false);
    pnp_parms.set(added, pnp_parm_vendor, entry.vendor, false, false);
    pnp_parms.set(added, pnp_parm_active, str::t, true, true);
}

pnp_entry read_file_element(xml_tree const& element)
{
    pnp_entry e;
    e.encoding = element.get_attribute(str("encoding"));
    each_child(element.get_body(), [&](xml_tree const& c) {
        str const n = lower_name(c);
        if (n == str("pattern"))
            e.pattern = c.get_content();
        else if (n == str("vendor"))
            e.vendor = c.get_content();
        else if (n == str("pnp-vendor"))
            e.pnp_vendor = c.get_content();
        else if (n == str("pnp-model"))
            e.pnp_model = c.get_content();
        else if (n == str("pnp-version"))
            e.pnp_version = c.get_content();
        else if (n == str("pnp-url"))
            e.pnp_url = c.get_content();
        else if (n == str("pnp-content-type"))
            e.pnp_content_type = c.get_content();
        else if (n == str("anonymous"))
            e.anonymous = c.get_content().icmp(str::t);
        else if (n == str("protocol")) {
            e.tftp = e.http = e.https = false;
            for (str const& item : split(c.get_content(), ',')) {
                str const word = item.strip(str::lws);
                if (word.icmp(str("tftp")))
                    e.tftp = true;
                else if (word.icmp(str("http")))
                    e.http = true;
                else if (word.icmp(str("https")))
                    e.https = true;
            }
        } else if (n == str("parameter"))
            parameter_step(c, e);
    });
    return e;
}

bool fits(str const& pattern, str const& value)
{
    return pattern.empty() || value.empty() || !ere_match(value, pattern, true).empty();
}

bool find_entry(str const& vendor, str const& model, str const& version, std::map<str, str> const& variables,
    str& url, str& content_type)
{
    mutex_lock hold(pnp_lock.v);
    for (auto const& [name, e] : pnp_entries) {
        // A description without a vendor pattern does not answer
        // subscriptions at all.
        if (e.pnp_vendor.empty() || !fits(e.pnp_vendor, vendor))
            continue;
        if (!fits(e.pnp_model, model) || !fits(e.pnp_version, version))
            continue;
        url = filter_config_url(e.pnp_url, variables);
        content_type = e.pnp_content_type;
        return true;
    }
    return false;
}

str first_tftp_port()
{
    for (udp const& port : tftp_read_ports)
        return str::sprintf("%d", str::arg_int(port.get_port()));
    return str();
}

} // namespace

void read_pnp_description(str const& xml)
{
    xml_tree const root(xml, true);
    if (root.get_name() != c_plug_and_play)
        return;
    for (int row = pnp_parms.first(); row; row = pnp_parms.next(row))
        pnp_parms.set(row, pnp_parm_active, str::f, true, true);
    std::map<str, pnp_entry> entries;
    std::map<str, str> macs;
    std::vector<str> uas;
    each_child(root.get_body(), [&](xml_tree const& c) {
        str const n = lower_name(c);
        if (n == str("file")) {
            entries[c.get_attribute(str("name"))] = read_file_element(c);
        } else if (n == str("http")) {
            each_child(c.get_body(), [&](xml_tree const& ua) {
                if (lower_name(ua) == str("ua"))
                    uas.push_back(ua.get_content());
            });
        } else if (n == str("mac-range")) {
            str const vendor = c.get_attribute(str("vendor"));
            str const text = c.get_content();
            if (!vendor.empty())
                for (str const& piece : split(text, ' '))
                    if (!piece.empty())
                        macs[piece] = vendor;
        }
    });
    mutex_lock hold(pnp_lock.v);
    // Entries are replaced by name; one the new text lacks stays.
    for (auto& [name, e] : entries)
        pnp_entries[name] = e;
    pnp_macs.swap(macs);
    pnp_ua.swap(uas);
}

void init_dialplans()
{
    xml_tree const root(web_pages::get_file(str("dialplans.xml")), true);
    if (root.get_name() != str("dialplans"))
        return;
    dialplans.default_plan = root.get_attribute(str("default"));
    each_child(root.get_body(), [&](xml_tree const& plan) {
        str const name = plan.get_attribute(str("name")).tolower();
        if (plan.get_name() != str("plan") || name.empty())
            return;
        // A name given twice keeps the vendors of both, in order.
        auto& vendors = dialplans.plans[name];
        each_child(plan.get_body(), [&](xml_tree const& v) {
            if (v.get_name() == str("vendor"))
                vendors.emplace_back(v.get_attribute(str("pattern")), v.get_content());
        });
    });
}

int pnp_entries_size()
{
    mutex_lock hold(pnp_lock.v);
    return int(pnp_entries.size());
}

int pnp_ua_size()
{
    mutex_lock hold(pnp_lock.v);
    return int(pnp_ua.size());
}

str filter_config_url(str const& url, std::map<str, str> const& variables)
{
    str out;
    int at = 0;
    int const n = url.length();
    while (at < n) {
        int open = -1;
        for (int i = at; i < n; i++)
            if (url[i] == '{') {
                open = i;
                break;
            }
        int close = -1;
        if (open >= 0)
            for (int i = open + 1; i < n; i++)
                if (url[i] == '}') {
                    close = i;
                    break;
                }
        if (open < 0 || close < 0)
            break;
        out += url.substr(at, open - at);
        auto const v = variables.find(url.substr(open + 1, close - open - 1).strip(str::lws).tolower());
        if (v != variables.end())
            out += v->second;
        at = close + 1;
    }
    out += url.substr(at);
    return out;
}

void install_pnp_lookup()
{
    pnp_lookup.find = &find_entry;
    pnp_lookup.url_encode = &url_encode;
    pnp_lookup.http_port = &get_http_port;
    pnp_lookup.tftp_port = &first_tftp_port;
}
