#include "cti/dialog_notify.h"

#include <set>
#include <vector>

#include "accounts/domain.h"
#include "accounts/number_pattern.h"
#include "accounts/permission.h"
#include "accounts/registration.h"
#include "callcontrol/feature_hooks.h"
#include "cti/notify.h"
#include "db/tables.h"
#include "foundation/gstrings.h"
#include "foundation/xml_utils.h"
#include "sip/from_to_spec.h"
#include "sip/sip_uri.h"
#include "web/long_poll.h"

namespace cti {

namespace {

int constexpr notify_all_rows = 2147483647;

str const c_type_pidf("application/pidf+xml");
str const c_event_xml("xml");
str const c_type_queue_page("application/keloxml");

// The words of a list separated by blanks or tabs.
std::vector<str> blank_separated(str const& list)
{
    std::vector<str> words;
    for (int i = 0, start = -1; i <= list.length(); i++) {
        bool const blank = i == list.length() || list[i] == ' ' || list[i] == '\t';
        if (!blank && start < 0)
            start = i;
        if (blank && start >= 0) {
            words.push_back(list.substr(start, i - start));
            start = -1;
        }
    }
    return words;
}

str const c_type_dialog_list("multipart/related;boundary=break;type=\"application/dialog-info+xml\"");

// The subscription's next document version, stored before it is sent. In
// memory only: a subscription does not outlive the process, and one change
// watched by hundreds must not rewrite hundreds of row files.
int next_version(int registration)
{
    int const version = registrations.get(registration, registrations_dialog_version).value() + 1;
    registrations.set(registration, registrations_dialog_version, decimal(version), false, false);
    return version;
}

} // namespace

str get_identity(str const& uri, str const& display, bool on_hold)
{
    str const target = xml_tree::txt2xml(from_to_spec(uri).addr_spec().serialize());
    // A caller chooses the display name: escaped like every other value.
    str out("<identity display=\"");
    out += xml_tree::txt2xml(display);
    out += str("\">");
    out += target;
    out += str("</identity><target uri=\"");
    out += target;
    out += on_hold ? str("\"><param pname=\"sip.rendering\" pval=\"no\"/></target>") : str("\"/>");
    return out;
}

str get_dialog_str(str const& call_state, str const& call_id, str const& direction, str const& from, str const& to,
    str const& from_display, str const& to_display)
{
    str out("<dialog id=\"dummy\"");
    if (!call_id.empty()) {
        out += str(" call-id=");
        out += xml_tree::txt2att(call_id);
    }
    if (!direction.empty()) {
        out += str(" direction=");
        out += xml_tree::txt2att(direction);
    }
    out += str("><state>");
    out += call_state == "alerting" ? str("early") : str("confirmed");
    out += str("</state>");
    bool const on_hold = call_state == "onhold";
    auto party = [&](char const* tag, str const& uri, str const& display) {
        if (uri.empty())
            return;
        out += str("<") + str(tag) + str(">");
        out += get_identity(uri, display, on_hold);
        out += str("</") + str(tag) + str(">");
    };
    if (direction == c_recipient) {
        party("remote", from, from_display);
        party("local", to, to_display);
    } else {
        party("local", from, from_display);
        party("remote", to, to_display);
    }
    out += str("</dialog>");
    return out;
}

str get_dialog_representation(blf_state const& r, int domain)
{
    if (r.state == led_state_on)
        return get_dialog_str(str("connected"), r.call_id, r.direction, r.from, r.to, r.from_display, r.to_display);
    if (r.state == led_state_hold || r.state == led_state_park)
        return get_dialog_str(str("onhold"), r.call_id, r.direction, r.from, r.to, r.from_display, r.to_display);
    if (r.state != led_state_pickup)
        return str();
    str target = r.from;
    if (!r.number.empty())
        target = sip_uri(str("sip"), r.number, get_canonical_domain_name(domain), str()).serialize();
    str const id = xml_tree::txt2att(r.call_id);
    return str::sprintf("<dialog id=%s call-id=%s direction=\"recipient\"><state>early</state><remote><identity "
                        "display=\"%s\">%s</identity><target uri=\"%s\"/></remote><local><identity display=\"%s\">%s"
                        "</identity><target uri=\"%s\"/></local></dialog>\r\n",
        str::arg_str(id), str::arg_str(id), str::arg_str(xml_tree::txt2xml(r.from_display)),
        str::arg_str(xml_tree::txt2xml(r.from)), str::arg_str(xml_tree::txt2xml(target)),
        str::arg_str(xml_tree::txt2xml(r.to_display)), str::arg_str(xml_tree::txt2xml(r.to)),
        str::arg_str(xml_tree::txt2xml(r.to)));
}

str get_complete_dialog_xml(int version, str const& entity, str const& dialogs)
{
    str out("<?xml version=\"1.0\"?>\r\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"");
    out += decimal(version);
    out += str("\" state=\"full\" entity=\"");
    out += entity;
    out += str("\">");
    out += dialogs;
    out += str("</dialog-info>\r\n");
    return out;
}

str get_presence_xml(int account, std::vector<blf_state> const& records)
{
    int const domain = get_domain(account);
    str note;
    for (blf_state const& r : records) {
        note += str(" ");
        note += get_display_name(r.from, domain, str());
        note += str("/");
        note += get_display_name(r.to, domain, str());
    }
    if (is_extension(account) && is_on_dnd(account, 0))
        note += str(" (DND)");
    note = xml_tree::txt2xml(note.strip(str::lws));
    return str::sprintf(
        "<?xml version='1.0' encoding='UTF-8'?><presence xmlns='urn:ietf:params:xml:ns:pidf' "
        "xmlns:dm='urn:ietf:params:xml:ns:pidf:data-model' xmlns:rpid='urn:ietf:params:xml:ns:pidf:rpid' "
        "xmlns:c='urn:ietf:params:xml:ns:pidf:cipid' entity='%s'><tuple id='%d'><status><basic>open</basic></status>"
        "</tuple><dm:person id='%d'><rpid:activities><rpid:unknown/></rpid:activities><dm:note>%s</dm:note>"
        "</dm:person></presence>",
        str::arg_str(get_canonical_uri(account, 0)), str::arg_int(account), str::arg_int(account), str::arg_str(note));
}

void notify_dialog(int account, int registration)
{
    // No account (a CO line without one, say): the keys whose "user" is "0"
    // watch nobody and must not all be sent again.
    if (account <= 0)
        return;
    str const id = decimal(account);
    for (int key : buttons.search_list(buttons_user, id, notify_all_rows, 0, false))
        button_list_update_button(key, registration != 0);

    std::set<int> recipients;
    if (registration != 0) {
        recipients.insert(registration);
    } else {
        recipients = get_registrations(account, c_event_dialog);
        recipients.merge(get_registrations(account, c_event_presence));
    }
    if (recipients.empty()) {
        delete_blf_state(account);
    } else {
        std::vector<blf_state> records;
        get_blf_state(records, account);
        if (registration != 0 || !no_blf_change(records, account)) {
            write_blf_state(records, account);
            int const domain = get_domain(account);
            // Built once, whatever the number of subscribers.
            str presence, dialogs, entity;
            bool have_presence = false, have_dialogs = false;
            for (int row : recipients) {
                str const event = registrations.get(row, registrations_event);
                if (event == c_event_presence) {
                    if (!have_presence) {
                        presence = get_presence_xml(account, records);
                        have_presence = true;
                    }
                    cti::send_notify(account, row, event, c_type_pidf, presence);
                    continue;
                }
                if (!have_dialogs) {
                    for (blf_state const& r : records)
                        dialogs += get_dialog_representation(r, domain);
                    entity = get_canonical_uri(account, 0);
                    have_dialogs = true;
                }
                cti::send_notify(account, row, event, c_type_dialog,
                    get_complete_dialog_xml(next_version(row), entity, dialogs));
            }
        }
    }

    if (is_extension(account)) {
        if (int const list = get_user_profile(account); list != 0)
            for (int key : buttons.search_list(buttons_profile, decimal(list), notify_all_rows, 0, false))
                if (buttons.get(key, buttons_type) == c_button_type_cell)
                    button_list_update_button(key, registration != 0);
        int const count = count_active_user_calls(account);
        set_extension_parm(account, extensions_active_calls, decimal(count));
    }
    // A queue's calls go to the desk phones of the accounts it names, as a
    // directory page whose numbers pick a call up.
    if (is_acd(account) && acd_hooks.directory_xml) {
        str const named = acds.get(users.get(account, users_type_index).value(), acd_im_destinations);
        if (!blank_separated(named).empty()) {
            int const domain = get_domain(account);
            str const page = acd_hooks.directory_xml(domain, account);
            for (str const& name : blank_separated(named))
                if (int const destination = find_user(domain, name, false); destination != 0)
                    for (int binding : get_registrations(destination, str()))
                        send_notify_out(binding, c_event_xml, c_type_queue_page, page);
        }
    }
    signal_call_state_change();
}

void notify_presence(int account, int registration) { notify_dialog(account, registration); }

void assemble_buddylist(int domain, int account, std::map<str, int>& buddies, str const& column)
{
    std::vector<str> const patterns = blank_separated(get_extension_parm(account, column));
    if (patterns.empty())
        return;
    for (int candidate : users.search_list(users_domain, decimal(domain), notify_all_rows, 0, false)) {
        if (candidate == account || !is_extension(candidate))
            continue;
        str const name = get_canonical_user_name(candidate);
        for (str const& p : patterns)
            if (dialplan_match_tel(name, p)) {
                if (dialog_permission(candidate, account))
                    buddies[name] = candidate;
                break;
            }
    }
}

void notify_dialog_list(int account, int registration)
{
    regidx.delete_row(regidx_reg, decimal(registration));
    std::map<str, int> buddies;
    assemble_buddylist(get_domain(account), account, buddies, extensions_dialog_buddies);
    str body;
    for (auto const& [name, buddy] : buddies) {
        add_regindex(buddy, registration, c_event_dialog);
        str const uri = get_canonical_uri(buddy, 0);
        str const display = get_canonical_display_name(buddy);
        str shown = get_canonical_user_name(buddy);
        if (!display.empty())
            shown += str(" (") + display + str(")");
        body += str("--break\r\nContent-Type: application/dialog-info+xml\r\n\r\n");
        body += str::sprintf(
            "<?xml version=\"1.0\"?>\r\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"%d\" "
            "state=\"full\" entity=\"%s\"><dialog><local><identity display=%s>%s</identity><target uri=\"%s\"/>"
            "</local></dialog></dialog-info>\r\n",
            str::arg_int(next_version(registration)), str::arg_str(uri), str::arg_str(xml_tree::txt2att(shown)),
            str::arg_str(uri), str::arg_str(uri));
    }
    if (!body.empty())
        body += str("--break--\r\n");
    cti::send_notify(account, registration, c_event_dialog, c_type_dialog_list, body);
}

void notify_presence_list(int account, int registration)
{
    regidx.delete_row(regidx_reg, decimal(registration));
    std::map<str, int> buddies;
    assemble_buddylist(get_domain(account), account, buddies, extensions_presence_buddies);
    str const own = get_canonical_uri(account, 0);
    str body = str::sprintf("--break\r\nContent-Transfer-Encoding: binary\r\nContent-ID: <%s>\r\nContent-Type: "
                            "application/rlmi+xml;charset=\"UTF-8\"\r\n\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                            "<list xmlns=\"urn:ietf:params:xml:ns:rlmi\" uri=\"%s\" version=\"1\" fullState=\"true\">",
        str::arg_str(own), str::arg_str(own));
    for (auto const& [name, buddy] : buddies) {
        body += str::sprintf("<resource uri=\"%s\"><name>%s</name></resource>",
            str::arg_str(get_canonical_uri(buddy, 0)),
            str::arg_str(xml_tree::txt2xml(get_canonical_display_name(buddy))));
        add_regindex(buddy, registration, c_event_presence);
    }
    body += str("</list>\r\n--break--\r\n");
    cti::send_notify(account, registration, c_event_presence,
        str::sprintf("multipart/related;type=\"application/rlmi+xml\"; start=\"<%s>\"; boundary=\"break\"",
            str::arg_str(own)),
        body);
}

void notify_state_change(int account)
{
    int const list = get_user_profile(account);
    if (list == 0)
        return;
    std::set<int> const keys = buttons.search_list(buttons_profile, decimal(list), notify_all_rows, 0, false);
    for (int key : keys) {
        str const type = buttons.get(key, buttons_type);
        // These keys show the account's own state, whatever account their
        // "user" names (a row saved with its forwarding target there).
        if (type != c_button_type_login && button_depends_on_user(type))
            button_list_update_button(key, false);
    }
    for (int key : keys)
        if (buttons.get(key, buttons_type) == c_button_type_login)
            button_list_update_button(key, false);
    signal_call_state_change();
}

} // namespace cti
