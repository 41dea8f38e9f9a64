#include "runtime/template_services.h"

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/registration.h"
#include "callcontrol/call_table.h"
#include "callcontrol/teardown.h"
#include "runtime/memory_report.h"
#include "runtime/server.h"
#include "sipserver/regserv.h"
#include "sipserver/sip.h"
#include "sipserver/sip_send.h"
#include "web/text_utils.h"
#include "foundation/trace.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "features/attendant.h"
#include "media/audiofile.h"
#include "mgmt/cdr_delivery.h"
#include "reports/email.h"
#include "queues/acd.h"
#include "queues/conf.h"
#include "web/dict.h"
#include "web/form_token.h"
#include "voicemail/mailbox.h"
#include "webadmin/permission.h"
#include "sip/from_to_spec.h"
#include "web/http.h"
#include "web/template_tags.h"
#include "web/web_hooks.h"

namespace {

// The most recent calls of the logged-in account of one kind: "m" missed,
// "d" dialled, "r" received.
void call_list(http_request& r, str const& body, str const& file, char const* kind)
{
    session& s = tag_session(r);
    int const account = session_var(s, str("id")).value();
    if (account == 0)
        return;
    str const zone = get_extension_tz(account);
    std::set<int> const rows = ext_cdr.search_list(
        ext_cdr_extension, str::sprintf("%d", str::arg_int(account)), ext_cdr_call_type, str(kind), 25, 0, true);
    for (auto i = rows.rbegin(); i != rows.rend(); ++i) {
        from_to_spec const from(ext_cdr.get(*i, ext_cdr_from));
        str const user = from.addr_spec().get_user();
        str const display = from.display_name();
        session_var(s, str("name")) = display.empty() ? user : display;
        session_var(s, str("number")) = user;
        int offset, year, weekday, month, day, hour, minute, second;
        timezone_entry::get_localtime3(static_cast<unsigned int>(ext_cdr.get(*i, ext_cdr_start).value()), zone, offset,
            year, weekday, month, day, hour, minute, second);
        session_var(s, str("time")) = str::sprintf("%d-%02d-%02d %02d:%02d", str::arg_int(year), str::arg_int(month),
            str::arg_int(day), str::arg_int(hour), str::arg_int(minute));
        r.filter_file(body, file);
        if (r.session_lost)
            return;
    }
}

void loop_missed(http_request& r, str const&, str const& body, str const& file) { call_list(r, body, file, "m"); }
void loop_dialed(http_request& r, str const&, str const& body, str const& file) { call_list(r, body, file, "d"); }
void loop_received(http_request& r, str const&, str const& body, str const& file) { call_list(r, body, file, "r"); }

// Every call object with its legs: the system administrator's only; for
// anyone else the tag is unknown.
int tag_call_objects(http_request& r, str const&, str const&)
{
    if (!r.check_root_permission()) {
        if (log_check_condition(log_group::web, 1))
            log_add_message(log_group::web, 1, str("Unknown SSI command call_objects"));
        return 0;
    }
    r.output += call_html_table();
    return 0;
}

int tag_num_regs(http_request& r, str const&, str const&)
{
    int const account = session_number(tag_session(r), str("id"));
    if (account == 0)
        return 0;
    r.output += str::sprintf("%d", str::arg_int(int(get_registrations(account, str()).size())));
    return 0;
}

int tag_dom_reg_count(http_request& r, str const&, str const&)
{
    r.output += str::sprintf("%d", str::arg_int(get_reg_count(session_number(tag_session(r), str("domain")))));
    return 0;
}

int tag_dnd(http_request& r, str const& tag, str const&)
{
    int const account = session_number(tag_session(r), str("id"));
    if (account == 0)
        return 0;
    bool const on = get_extension_parm(account, str("dnd")) == "true";
    r.output += get_html_text(tag_field(tag, on ? 1 : 2));
    return 0;
}

// The last mail that could not go out at all, for the mail settings page;
// nothing while every mail could.
int tag_email_problem(http_request& r, str const&, str const&)
{
    str const problem = email_last_problem();
    if (!problem.empty())
        r.output += str("<p class=\"error\" id=\"email_problem\">") + get_html_text(problem) + str("</p>");
    return 0;
}

// The call records that wait for their network listeners, and those given
// up since the start.
int tag_cdrstat(http_request& r, str const& tag, str const& file)
{
    r.output += str::sprintf("%s %d %s %d", str::arg_str(r.lang_dict(file, tag_field(tag, 1))),
        str::arg_int(cdr_delivery_size()), str::arg_str(r.lang_dict(file, tag_field(tag, 2))),
        str::arg_int(cdr_delivery_given_up()));
    return 0;
}

// The play and delete links (wavlink) or the path (wavfile) of one greeting
// of the account "id": an extension's mailbox recordings or an auto
// attendant's greeting; only for a session that may see the account.
int wav_tag(http_request& r, str const& tag, bool link)
{
    session& s = tag_session(r);
    int const id = session_number(s, str("id"));
    if (id <= 0 || !users.has_row(id) || !may_touch_account(web_actor::of(s), id))
        return 0;
    str const kind = tag_field(tag, 1);
    str const page = session_var(s, str("filename"));
    str out;
    if (is_extension(id))
        out = link ? mailbox::html_wavlink(id, kind, page) : mailbox::html_wavfile(id, kind, page);
    else if (users.get(id, users_type_name) == "attendants")
        out = link ? attendant::html_wavlink(id, kind, page) : attendant::html_wavfile(id, kind, page);
    r.output += link ? out : get_field_text(out);
    return 0;
}

// The recordings of the extension "id", one row each: the recorded name,
// the personal greetings 1 to 5 and the ringback tone, with their play link
// and delete button when they exist, and a file field to upload each (the
// page's multipart form around the tag names the keyword "editfiles").
int tag_recordings(http_request& r, str const&, str const& file)
{
    session& s = tag_session(r);
    int const id = session_number(s, str("id"));
    if (id <= 0 || !is_extension(id) || !may_touch_account(web_actor::of(s), id))
        return 0;
    str const page = session_var(s, str("filename"));
    str const none = get_html_text(r.lang_dict(file, str("recording_none")));
    r.output += "<table class=\"recordings\" id=\"recordings\">";
    for (char const* key : {"name", "personal1", "personal2", "personal3", "personal4", "personal5", "ringback"}) {
        str const k(key);
        str label;
        if (k == "name")
            label = r.lang_dict(file, str("recording_name"));
        else if (k == "ringback")
            label = r.lang_dict(file, str("recording_ringback"));
        else
            label = r.lang_dict(file, str("recording_greeting")) + str(" ") + k.substr(8);
        str const links = mailbox::html_wavlink(id, k, page);
        r.output += str::sprintf("<tr id=\"recording_%s\"><th scope=\"row\"><label for=\"upload_%s\">%s</label></th><td "
                                 "class=\"%S\">%s</td><td><input type=\"file\" id=\"upload_%s\" name=\"%s\" "
                                 "accept=\".wav,audio/wav\"></td></tr>",
            str::arg_str(k), str::arg_str(k), str::arg_str(get_html_text(label)),
            str::arg_cstr(links.empty() ? "absent" : "present"), str::arg_str(links.empty() ? none : links),
            str::arg_str(k), str::arg_str(k));
    }
    r.output += "</table>";
    return 0;
}

int cdr_limit()
{
    str const v = ctrl_read_registry(ctrl_settings::cdr_list_size);
    return v.is_number() && v.value() > 0 ? v.value() : 30;
}

// The rooms a user may book, for the account in the variable named by the
// first field.
int tag_list_confrooms(http_request& r, str const& tag, str const& file)
{
    session& s = tag_session(r);
    int const account = session_number(s, tag_field(tag, 1));
    if (account == 0 || !may_touch_account(web_actor::of(s), account))
        return 0;
    str const none = tag_field(tag, 3);
    r.output += get_available_rooms(account, tag_field(tag, 2), none.empty() ? str() : r.lang_dict(file, none));
    return 0;
}

int tag_list_conferences(http_request& r, str const& tag, str const&)
{
    session& s = tag_session(r);
    str const moderator = session_var(s, tag_field(tag, 1));
    if (moderator.value() == 0 || !may_touch_account(web_actor::of(s), moderator.value()))
        return 0;
    r.output += get_conferences(session_var(s, str("filename")), str::sprintf("%d", str::arg_int(moderator.value())),
        get_extension_language(moderator.value()),
        [](str const& f, str const& item, str const& language) { return lang_dict4(f, item, language); },
        &post_button);
    return 0;
}

// The calls in a queue: on the queue's page its own, on an agent's page the
// queue in the variable "queue".
int tag_queue_list(http_request& r, str const& tag, str const& file)
{
    session& s = tag_session(r);
    int const id = session_number(s, str("id"));
    int queue = 0;
    if (is_acd(id))
        queue = id;
    else if (is_extension(id))
        queue = session_number(s, str("queue"));
    web_actor const a = web_actor::of(s);
    if (queue == 0 || !may_touch_account(a, id) || !may_touch_domain(a, get_domain(queue)))
        return 0;
    r.output += html_queue_list(get_domain(queue), queue, file, r.lang_dict(file, tag_field(tag, 1)),
        r.lang_dict(file, tag_field(tag, 2)), r.lang_dict(file, tag_field(tag, 3)), false);
    return 0;
}

int tag_queue_history(http_request& r, str const&, str const&)
{
    session& s = tag_session(r);
    int const id = session_number(s, str("id"));
    if (id == 0 || !is_acd(id) || !may_touch_account(web_actor::of(s), id))
        return 0;
    r.output += get_acd_call_list(id, cdr_limit());
    return 0;
}

// The queue's figures of today into the session's variables, for the tags
// after it on the page. With "rows" the agents' rows follow at once: they
// are markup the queue built with every value escaped, while the variable
// printed later could have come from the request, so var escapes it.
int tag_queue_agents(http_request& r, str const& tag, str const&)
{
    session& s = tag_session(r);
    int const id = session_number(s, str("id"));
    if (id == 0 || !is_acd(id) || !may_touch_account(web_actor::of(s), id))
        return 0;
    get_acd_stat(id, s.vars, false, false);
    if (tag_field(tag, 1) == "rows")
        r.output += s.vars[str("agents")];
    return 0;
}

// The queue's agents, each with whether it is logged in to this queue now:
// the words for the two states are the tag's two dictionary items.
int tag_queue_agent_states(http_request& r, str const& tag, str const& file)
{
    session& s = tag_session(r);
    int const id = session_number(s, str("id"));
    if (id == 0 || !is_acd(id) || !may_touch_account(web_actor::of(s), id))
        return 0;
    int const domain = get_domain(id);
    int const row = users.get(id, users_type_index).value();
    str const in = r.lang_dict(file, tag_field(tag, 1)), out = r.lang_dict(file, tag_field(tag, 2));
    std::set<int> shown;
    for (str const* column : {&acd_all_agents, &acd_escalation_agents}) {
        str const names = acds.get(row, *column);
        for (int i = 0;; i++) {
            str const name = names.get_field(i, ' ');
            if (name.empty()) {
                if (names.get_rest(i, ' ').empty())
                    break;
                continue;
            }
            int const agent = find_user(domain, name, false);
            if (agent == 0 || !shown.insert(agent).second)
                continue;
            bool const logged_in = acd::logged_in(agent, id);
            r.output += str::sprintf("<tr class=\"%s\"><td>%s</td><td>%s</td><td>%s</td></tr>\r\n",
                str::arg_str(str(logged_in ? "agent_in" : "agent_out")),
                str::arg_str(get_html_text(get_canonical_user_name(agent))),
                str::arg_str(get_html_text(get_canonical_display_name(agent))),
                str::arg_str(get_html_text(logged_in ? in : out)));
        }
    }
    return 0;
}

} // namespace

void install_template_services()
{
    template_services.extension_parm = [](int account, str const& column) {
        return get_extension_parm(account, column);
    };
    template_services.is_extension = [](int account) { return is_extension(account); };
    template_services.find_user = [](int domain, str const& name) { return find_user(domain, name, false); };
    template_services.alias_names = [](int account) { return get_alias_names(account); };
    template_services.delete_user_alias = [](int alias) { delete_user_alias(alias); };
    template_services.account_domain = [](int account) { return get_domain(account); };
    template_services.canonical_user_name = [](int account) { return get_canonical_user_name(account); };
    template_services.agent_logged_in = [](int account) { return acd::logged_in(account); };
    // The time-zone list of a form reads its current value as dbsel does.
    timezone_db_value = [](session& s, str const& reference) { return get_db_val(s, reference); };
    // A zone the dictionary does not name keeps its own name.
    timezone_lang_dict = [](str const& dictionary, str const& key, str const& language) {
        str const text = lang_dict4(dictionary, key, language);
        return text.empty() ? key : text;
    };
    template_services.canonical_domain_name = [](int domain) { return get_canonical_domain_name(domain); };
    template_services.call_counters = [](int& calls, int& attempts) {
        calls = int(snmp_calls.load());
        attempts = int(snmp_call_attempts.load());
    };
    template_services.email_counters = [](int& sent, int& rejected, bool& alert) {
        sent = email_sent.load();
        rejected = email_rejected.load();
        alert = email_alert.load() != 0;
    };
    template_services.audio_cached = [] { return audio_cached_files(); };
    template_services.packet_counters = [](int& tx, int& rx) {
        tx = int(sip_transmit.load());
        rx = int(sip_receive.load());
    };
    template_services.sip_threads = [] { return sip_thread_size(); };
    template_services.http_threads = [] { return http_thread_size(); };
    template_services.meminfo = [] { return get_meminfo(); };
    template_services.reg_ins_info = [] { return reg_ins_info(); };
    template_services.pending_packets = [] { return get_pending_packets(); };
    register_template_tag(str("call_objects"), tag_call_objects);
    register_template_tag(str("num_regs"), tag_num_regs);
    register_template_tag(str("dom_reg_count"), tag_dom_reg_count);
    register_template_tag(str("dnd"), tag_dnd);
    register_template_tag(str("email_problem"), tag_email_problem);
    register_template_tag(str("cdrstat"), tag_cdrstat);
    register_template_tag(str("list_confrooms"), tag_list_confrooms);
    register_template_tag(str("list_conferences"), tag_list_conferences);
    register_template_tag(str("queue_list"), tag_queue_list);
    register_template_tag(str("queue_history"), tag_queue_history);
    register_template_tag(str("queue_agents"), tag_queue_agents);
    register_template_tag(str("queue_agent_states"), tag_queue_agent_states);
    register_template_tag(str("wavlink"), [](http_request& r, str const& tag, str const&) { return wav_tag(r, tag, true); });
    register_template_tag(str("wavfile"), [](http_request& r, str const& tag, str const&) { return wav_tag(r, tag, false); });
    register_template_tag(str("recordings"), tag_recordings);
    register_template_loop(str("missed"), loop_missed);
    register_template_loop(str("dialed"), loop_dialed);
    register_template_loop(str("received"), loop_received);
}
