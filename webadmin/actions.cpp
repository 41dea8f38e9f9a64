// The form-post spine: the multipart split, the two chains of keywords in
// their fixed order, and the actions of the settings, domain and bulk account
// forms. Everything runs on a web connection thread holding ctrl_run_mutex.

#include "webadmin/actions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "webadmin/console.h"
#include "webadmin/ajax.h"

#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "accounts/report_hooks.h"
#include "callcontrol/cdr.h"
#include "db/backup.h"
#include "db/config.h"
#include "db/db.h"
#include "db/languages.h"
#include "db/loadsave.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "foundation/locks.h"
#include "foundation/parse.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"
#include "runtime/bindings.h"
#include "sip/sip_trace.h"
#include "sipserver/sbindings.h"
#include "web/form_token.h"
#include "web/http.h"
#include "web/login.h"
#include "web/template_tags.h"
#include "web/text_utils.h"
#include "web/web_hooks.h"
#include "webadmin/account_forms.h"
#include "webadmin/account_list.h"
#include "webadmin/account_services.h"
#include "webadmin/adrbook_forms.h"
#include "webadmin/button_forms.h"
#include "webadmin/config_forms.h"
#include "webadmin/maintenance.h"
#include "webadmin/html_lists.h"
#include "webadmin/permission.h"
#include "webadmin/soap_api.h"
#include "webadmin/trunk_forms.h"
#include "webadmin/user_lists.h"

namespace {

str const c_crlf("\r\n");

str field(form_fields const& fields, char const* name)
{
    auto const i = fields.find(str(name));
    return i == fields.end() ? str() : i->second;
}

// ---- multipart ----

// The parameters of a Content-Disposition value after its first ";":
// "name" and whether a "filename" is given at all (also an empty one). One
// pass over the value: a ";" inside double quotes separates nothing.
void disposition_parameters(str const& value, str& name, bool& has_file)
{
    int const semicolon = value.find(str(";"));
    if (semicolon < 0)
        return;
    int const n = value.length();
    int from = semicolon + 1;
    while (from < n) {
        int i = from;
        bool quoted = false;
        for (; i < n && (quoted || value[i] != ';'); i++) {
            if (value[i] == '"')
                quoted = !quoted;
            else if (quoted && value[i] == '\\')
                i++;
        }
        str const element = value.substr(from, (i < n ? i : n) - from);
        from = i + 1;
        int const equals = element.find(str("="));
        str const key = (equals < 0 ? element : element.leftstr(equals)).strip(str::lws);
        str v = equals < 0 ? str() : element.substr(equals + 1).strip(str::lws);
        if (v[0] == '"')
            v = unquote(v);
        if (key.icmp("name"))
            name = v;
        else if (key.icmp("filename"))
            has_file = true;
    }
}

// The name of a part from its header block, and whether it is a file
// (a file name given, or a type).
void part_disposition(str headers, str& name, bool& has_file, bool& typed)
{
    headers = headers.lstrip(str::lws);
    // Line by line in one pass: a part may carry any number of lines.
    int const n = headers.length();
    for (int a = 0; a < n;) {
        int b = a;
        while (b < n && headers[b] != '\r' && headers[b] != '\n')
            b++;
        str const line = headers.substr(a, b - a);
        a = b + 1;
        int const colon = line.find(str(":"));
        if (colon < 0)
            continue;
        str const header = line.leftstr(colon).strip(str::lws);
        if (header.icmp("content-disposition"))
            disposition_parameters(line.substr(colon + 1).strip(str::lws), name, has_file);
        else if (header.icmp("content-type"))
            typed = true;
    }
}

// The bytes of a form's body wherever they lie: in memory, or in the file a
// system administrator's large form was spooled to. One reader reads both,
// so that a form means the same whatever its size.
class form_bytes {
public:
    explicit form_bytes(str const& body)
        : memory(body)
        , size(body.length())
    {
    }
    form_bytes(int file, long long length)
        : fd(file)
        , size(length)
    {
    }
    long long length() const { return size; }
    // The bytes [at, at + n), clamped to the body. False (and `failed` set)
    // when the file cannot give them.
    bool read(long long at, long long n, str& into) const
    {
        n = std::max(0LL, std::min(n, size - at));
        if (fd < 0) {
            into = memory.substr(int(at), int(n));
            return true;
        }
        into.clear();
        if (n == 0)
            return true;
        if (n > INT_MAX)
            return fail();
        unsigned char* const w = into.writable(int(n));
        for (long long done = 0; done < n;) {
            ssize_t const got = ::pread(fd, w + done, size_t(n - done), off_t(at + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return fail();
            done += got;
        }
        return true;
    }
    // Where `what` first lies whole within [from, to); -1 when nowhere.
    // Read a piece at a time, the pieces growing from 4 KiB to a MiB, so
    // that parts close together cost little and a large one bounded memory.
    long long find(str const& what, long long from, long long to) const
    {
        int const k = what.length();
        long long piece = 4096;
        str buffer;
        for (long long at = from; at + k <= to; at += piece, piece = std::min<long long>(2 * piece, 1 << 20)) {
            if (!read(at, std::min(piece + k - 1, to - at), buffer))
                return -1;
            int const i = buffer.find(what);
            if (i >= 0)
                return at + i;
        }
        return -1;
    }
    mutable bool failed = false;

private:
    bool fail() const
    {
        failed = true;
        return false;
    }
    str memory;
    int fd = -1;
    long long size = 0;
};

// One part of a form: its name, whether it carries a file (a file name
// given, or a type), and where its value lies in the body.
struct form_part {
    str name;
    bool file = false;
    long long value_at = 0;
    long long value_length = 0;
};

// A part's header block ends within this many bytes, or the form is refused.
constexpr long long form_header_most = 64 * 1024;

// The named parts of a whole multipart body of the boundary, in their
// order. nullptr, or why the body is no whole form (nothing is taken then).
// A delimiter is "--" and the boundary at the start of the body or of a
// line; what follows it up to its line end is padding, and the part runs
// from there to the line break before the next delimiter, so a padding line
// that ends only at the next delimiter's line break leaves no part between
// the two. The first closing delimiter ends the form. A part that opens
// with a line break has an empty header block.
char const* form_parts(form_bytes const& body, str const& boundary, std::vector<form_part>& parts)
{
    static char const* const incomplete = "Incomplete form data";
    if (boundary.empty())
        return incomplete;
    str const mark = str("--") + boundary;
    str const line_mark = c_crlf + mark;
    long long const n = body.length();
    long long const mark_length = mark.length();
    std::vector<long long> marks;
    str text;
    long long at = 0;
    if (!body.read(0, mark_length, text) || text != mark) {
        at = body.find(line_mark, 0, n);
        if (at >= 0)
            at += 2;
    }
    for (bool closed = false; !closed;) {
        if (at < 0)
            return body.failed ? "The form could not be read back" : incomplete;
        marks.push_back(at);
        closed = body.read(at + mark_length, 2, text) && text == str("--");
        if (!closed) {
            at = body.find(line_mark, at + mark_length, n);
            if (at >= 0)
                at += 2;
        }
    }
    for (size_t k = 0; k + 1 < marks.size(); k++) {
        long long const next_break = marks[k + 1] - 2;
        long long const eol = body.find(c_crlf, marks[k] + mark_length, next_break + 2);
        long long const a = eol + 2, b = next_break;
        if (eol < 0 || b <= a)
            continue;
        long long value = b, headers_end = b;
        if (!body.read(a, 2, text))
            break;
        if (text == c_crlf) {
            headers_end = a;
            value = a + 2;
        } else {
            long long const blank = body.find(str("\r\n\r\n"), a, std::min(b, a + form_header_most));
            if (blank >= 0) {
                headers_end = blank;
                value = blank + 4;
            } else if (b - a > form_header_most) {
                return body.failed ? "The form could not be read back" : "A part of the form has no end to its headers";
            }
        }
        str headers;
        if (!body.read(a, headers_end - a, headers))
            break;
        form_part p;
        bool has_file = false, typed = false;
        part_disposition(headers, p.name, has_file, typed);
        if (p.name.empty())
            continue;
        p.file = has_file || typed;
        p.value_at = value;
        p.value_length = b - value;
        parts.push_back(p);
    }
    return body.failed ? "The form could not be read back" : nullptr;
}

// A part's value as a field holds it: a file byte for byte (blanks at its
// ends are content), a text field without blanks and tabs at its ends.
bool read_form_value(form_bytes const& body, form_part const& p, str& value)
{
    if (!body.read(p.value_at, p.value_length, value))
        return false;
    if (p.file)
        return true;
    str const stripped = value.strip(str(" \t"));
    if (stripped.length() != value.length()) {
        log_msg(log_group::web, 6,
            str::sprintf("Removing whitespace in field %s (%d bytes, %d kept)", str::arg_str(p.name),
                str::arg_int(value.length()), str::arg_int(stripped.length())));
        value = stripped;
    }
    return true;
}

// ---- the request being dispatched ----

enum class gate { none, admin, trunks, dial_plans, accounts };
enum class test { with_image, name_only }; // F or F.x, F alone

struct form_action {
    char const* keyword;
    test kind;
    gate right;
    action_function run;
};

bool present_in(form_fields const& fields, form_action const& a)
{
    str const k(a.keyword);
    if (a.kind == test::with_image)
        return check_exists2(fields, k);
    auto const i = fields.find(k);
    return i != fields.end() && !i->second.empty();
}

bool present(form_request const& q, form_action const& a) { return present_in(q.fields, a); }

bool gate_holds(form_request const& q, gate g)
{
    switch (g) {
    case gate::none:
        return true;
    case gate::admin:
        return has_right(q.actor, web_right::system_admin);
    case gate::trunks:
        return has_right(q.actor, web_right::trunks);
    case gate::dial_plans:
        return has_right(q.actor, web_right::dial_plans);
    case gate::accounts:
        return has_right(q.actor, web_right::accounts);
    }
    return false;
}

void run(form_request& q, form_action const& a) { a.run(q, str(a.keyword)); }

// ---- first-chain actions ----

void action_save(form_request& q, str const&)
{
    do_action_save(q.fields, q.s.vars);
    if (!q.s.vars.count(str("pass_mismatch")) && !q.s.vars.count(str("pass_short")) &&
        !field(q.fields, "pw_pass1").empty())
        q.s.vars.erase(str("first_password"));
}

std::unique_ptr<staged_domain_archive> take_staged_domain(http_request const& r);

void action_adddomain(form_request& q, str const&)
{
    std::unique_ptr<staged_domain_archive> const staged = take_staged_domain(q.r);
    do_action_adddomain(q.s, q.fields, staged.get());
}

void action_editdomainname(form_request& q, str const&)
{
    int const open = q.actor.domain_id;
    int const domain = setup_domain(q.s.vars, open, field(q.fields, "primary_name"), field(q.fields, "alias_name"));
    if (domain == 0)
        return;
    bool changed = false;
    for (str const* column :
        {&domains_max_accounts, &domains_max_extensions, &domains_max_calls, &domains_max_regs, &domains_credit}) {
        auto const i = q.fields.find(*column);
        if (i == q.fields.end())
            continue;
        domains.set(domain, *column, i->second, false, false);
        changed = true;
    }
    if (changed)
        domains.write_row(domain, true);
}

// The column a domain-form field names: the field name, or for "prefix:x"
// (or "prefix:x:more") the part between the first colon and the next.
str domain_form_column(str const& name)
{
    int const colon = name.find(str(":"));
    if (colon < 0)
        return name;
    str const rest = name.substr(colon + 1);
    int const next = rest.find(str(":"));
    return next < 0 ? rest : rest.leftstr(next);
}

// The names of a domain except its primary one, blank-separated, in row
// order.
str other_aliases(int domain)
{
    str const primary = domains.get(domain, domains_name);
    str out;
    for (int alias : domain_alias.search_list(domain_alias_domain, decimal(domain), 2147483647, 0, false)) {
        str const name = domain_alias.get(alias, domain_alias_name);
        if (name == primary)
            continue;
        if (!out.empty())
            out += ' ';
        out += name;
    }
    return out;
}

void action_editdomain(form_request& q, str const&)
{
    int const domain = q.actor.domain_id;
    if (!allowed_or_refused(q.s, has_right(q.actor, web_right::domain_admin) && may_touch_domain(q.actor, domain)))
        return;
    bool changed = false, country_changed = false;
    str rename;
    bool renaming = false;
    for (auto const& [name, value] : q.fields) {
        str const column = domain_form_column(name);
        if (column.empty() || !domains.has_column(column) || !may_set_domain_column(q.actor, column))
            continue;
        // The name has its alias row beside it: it changes through the
        // domain set-up, which checks it and keeps both in step.
        if (column == domains_name) {
            renaming = value != domains.get(domain, domains_name);
            rename = value;
            continue;
        }
        // The default dial plan is a row of its own: one of this domain's
        // plans or a plan of the whole system, never another domain's.
        if (column == domains_default_dialplan && !value.empty()) {
            int const plan = value.value();
            str const owner = dial_plan.get(plan, dial_plan_domain);
            if (plan <= 0 || !dial_plan.has_row(plan) || (!owner.empty() && owner.value() != domain))
                continue;
        }
        // A CDR list that sends records over the network to a host of the
        // writer's choice is the system administrator's to set.
        if (column == domains_cdr_adr && q.actor.type != 0 && cdr_list_has_network(value)
            && value != domains.get(domain, column))
            continue;
        // Secrets are never shown: a field left empty, or sent back as the
        // mask, keeps what is stored.
        if ((column == domains_email_pass || column == domains_prov_pass || column == domains_prov_pin) &&
            (value.empty() || value == secret_mask))
            continue;
        if (column == domains_country_code && domains.get(domain, column) != value)
            country_changed = true;
        domains.set(domain, column, value, false, false);
        changed = true;
    }
    if (changed)
        domains.write_row(domain, true);
    if (country_changed)
        country_code_changed(domain, true);
    if (renaming)
        setup_domain(q.s.vars, domain, rename, other_aliases(domain));
}

void action_domaindel(form_request& q, str const& keyword)
{
    str const value = field(q.fields, "domaindel").strip(str::lws);
    int alias = 0;
    if (value.is_number())
        alias = domain_alias.has_row(value.value()) ? value.value() : 0;
    else if (!value.empty())
        alias = domain_alias.search(domain_alias_name, value.tolower());
    if (alias != 0)
        delete_domain_alias(alias);
}

void action_gotodomain(form_request& q, str const&)
{
    str const value = field(q.fields, "gotodomain").strip(str::lws);
    int const domain = value.is_number() ? value.value() : find_domain(value);
    // A number that names no domain leaves the session where it was.
    if (domain <= 0 || !domains.has_row(domain))
        return;
    q.s.vars[str("domain")] = decimal(domain);
    // The domain form shows the names of the domain now open.
    q.s.vars[str("primary_name")] = domains.get(domain, domains_name);
    q.s.vars[str("alias_name")] = other_aliases(domain);
}

void action_domainedit(form_request& q, str const&)
{
    int const alias = field(q.fields, "domainedit").value();
    if (alias <= 0 || !domain_alias.has_row(alias))
        return;
    int const domain = domain_alias.get(alias, domain_alias_domain).value();
    if (!domains.has_row(domain))
        return;
    q.s.vars[str("domain")] = decimal(domain);
    q.s.vars[str("primary_name")] = domains.get(domain, domains_name);
    q.s.vars[str("alias_name")] = other_aliases(domain);
}

void action_send_cdr(form_request& q, str const&)
{
    int const domain = q.actor.domain_id;
    if (!allowed_or_refused(q.s, has_right(q.actor, web_right::domain_admin) && may_touch_domain(q.actor, domain)))
        return;
    str const addresses = domains.get(domain, domains_email_cdr);
    if (!addresses.empty() && report_hooks.send_trunk_cdr_summary)
        report_hooks.send_trunk_cdr_summary(0, domain, addresses);
    else
        note_form_done(q.s, "msg_nothing");
}

void action_addreg(form_request& q, str const&)
{
    str const contact = field(q.fields, "contact");
    auto const id = q.s.vars.find(str("id"));
    int const account = id == q.s.vars.end() ? 0 : id->second.value();
    if (!allowed_or_refused(q.s, !contact.empty() && may_touch_account(q.actor, account)))
        return;
    str const scheme = contact.get_field(0, ':').tolower();
    add_registration(q.s, contact, scheme == "http" || scheme == "https" ? str("dialog") : str());
}

// The agent page's choice of queue: only one the page offers, so that a
// page cannot open any queue's wall board by its name.
void action_sq(form_request& q, str const&)
{
    auto const id = q.s.vars.find(str("id"));
    int const account = id == q.s.vars.end() ? 0 : id->second.value();
    if (!is_extension(account) || !may_touch_account(q.actor, account))
        return;
    str const name = field(q.fields, "sq");
    std::vector<str> const offered = wall_board_queues(account);
    if (std::find(offered.begin(), offered.end(), name) == offered.end())
        return;
    int const queue = find_user(get_domain(account), name, false);
    if (queue != 0)
        q.s.vars[str("queue")] = decimal(queue);
}

} // namespace

std::vector<str> wall_board_queues(int account)
{
    std::vector<str> out;
    for (str const& name : utils::split_list(get_extension_parm(account, extensions_show_acds), ' '))
        out.push_back(name);
    int const domain = get_domain(account);
    for (int queue : users.search_list(users_domain, decimal(domain), users_type_name, str("acds"), INT_MAX, 0, false)) {
        int const row = users.get(queue, users_type_index).value();
        bool agent = false;
        for (str const* column : {&acd_all_agents, &acd_escalation_agents})
            for (str const& name : utils::split_list(acds.get(row, *column), ' '))
                agent = agent || find_user(domain, name, false) == account;
        str const name = get_canonical_user_name(queue);
        if (agent && std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(name);
    }
    return out;
}

namespace {

// An agent logs in to (or out of) every queue of his domain from his page,
// as the star codes do from the phone.
void agent_login(form_request& q, bool in)
{
    auto const id = q.s.vars.find(str("id"));
    int const account = id == q.s.vars.end() ? 0 : id->second.value();
    auto const change = in ? agent_login_hooks.log_in : agent_login_hooks.log_out;
    // No queue let the agent in (or out): the page says so.
    if (!is_extension(account) || !may_touch_account(q.actor, account) || !change || !change(account))
        refuse_form(q.s);
}

void action_agentlogin(form_request& q, str const&) { agent_login(q, true); }
void action_agentlogout(form_request& q, str const&) { agent_login(q, false); }

// Tested in this order; the first that counts runs and ends the chain.
form_action const first_chain[] = {
    {"save", test::with_image, gate::admin, action_save},
    {"adddomain", test::with_image, gate::admin, action_adddomain},
    {"savetar", test::with_image, gate::admin, action_savetar},
    {"savepnp", test::with_image, gate::admin, action_savepnp},
    {"importcert", test::with_image, gate::admin, action_importcert},
    {"loadcore", test::with_image, gate::admin, action_loadcore},
    {"savemoh", test::with_image, gate::admin, action_savemoh},
    {"deletemoh", test::with_image, gate::admin, action_deletemoh},
    {"newmoh", test::with_image, gate::admin, action_newmoh},
    {"editmoh", test::name_only, gate::admin, action_editmoh},
    {"restart", test::with_image, gate::admin, action_restart},
    {"shutdown", test::with_image, gate::admin, action_shutdown},
    {"pbxstop", test::with_image, gate::admin, action_pbxstop},
    {"pbxrestart", test::with_image, gate::admin, action_pbxrestart},
    {"upgradepbx", test::with_image, gate::admin, action_upgradepbx},
    {"restartsysservice", test::with_image, gate::admin, action_restartsysservice},
    {"restore", test::with_image, gate::admin, action_restore},
    {"upload", test::with_image, gate::admin, action_upload},
    {"dump", test::with_image, gate::admin, action_dump},
    {"quickdump", test::with_image, gate::admin, action_quickdump},
    {"templates", test::with_image, gate::none, action_templates},
    {"translation", test::with_image, gate::none, action_translation},
    {"editdomainname", test::with_image, gate::admin, action_editdomainname},
    {"getconfig", test::with_image, gate::admin, action_getconfig},
    {"adddialplan", test::with_image, gate::dial_plans, action_adddialplan},
    {"addtrunk", test::with_image, gate::trunks, action_addtrunk},
    {"setrates", test::with_image, gate::trunks, action_setrates},
    {"addbutton", test::with_image, gate::accounts, action_addbutton},
    {"addconf", test::with_image, gate::none, action_addconf},
    {"searchadrbook", test::with_image, gate::none, action_searchadrbook},
    {"addadrbook", test::with_image, gate::none, action_addadrbook},
    {"loadadrbook", test::with_image, gate::none, action_loadadrbook},
    {"deletetrunk", test::with_image, gate::trunks, action_deletetrunk},
    {"deletewav", test::with_image, gate::none, action_deletewav},
    {"deletecert", test::with_image, gate::admin, action_deletecert},
    {"editaccount", test::with_image, gate::none, action_editaccount},
    {"editfiles", test::with_image, gate::none, action_editfiles},
    {"addacc", test::with_image, gate::none, action_addacc},
    {"editdomain", test::with_image, gate::none, action_editdomain},
    {"savedial", test::with_image, gate::dial_plans, action_savedial},
    {"savetrunk", test::with_image, gate::trunks, action_savetrunk},
    {"savebutton", test::with_image, gate::none, action_savebutton},
    {"editbutton", test::with_image, gate::none, action_editbutton},
    {"addreg", test::with_image, gate::none, action_addreg},
    {"sendim", test::with_image, gate::none, action_sendim},
    {"clearlog", test::name_only, gate::admin, action_clearlog},
    {"clearreg", test::name_only, gate::none, action_clearreg},
    {"welcome", test::name_only, gate::none, action_welcome},
    {"checksync", test::name_only, gate::none, action_checksync},
    {"trunkdel", test::name_only, gate::trunks, action_trunkdel},
    {"trunkreg", test::name_only, gate::trunks, action_trunkreg},
    {"adrbookdel", test::name_only, gate::none, action_adrbookdel},
    {"domaindel", test::name_only, gate::admin, action_domaindel},
    {"gotodomain", test::name_only, gate::admin, action_gotodomain},
    {"domainedit", test::name_only, gate::admin, action_domainedit},
    {"dialplanedit", test::name_only, gate::dial_plans, action_dialplanedit},
    {"dialplandel", test::name_only, gate::dial_plans, action_dialplandel},
    {"dialentrydel", test::name_only, gate::dial_plans, action_dialentrydel},
    {"bd", test::name_only, gate::accounts, action_bd},
    {"send_cdr", test::name_only, gate::none, action_send_cdr},
    {"midnight_event", test::name_only, gate::admin, action_midnight_event},
    {"sq", test::name_only, gate::none, action_sq},
    {"agentlogin", test::name_only, gate::none, action_agentlogin},
    {"agentlogout", test::name_only, gate::none, action_agentlogout},
    {"addaccess", test::name_only, gate::admin, action_addaccess},
    {"da", test::name_only, gate::admin, action_delaccess},
    {"bc", test::name_only, gate::accounts, action_bc},
    {"msgdel", test::name_only, gate::none, action_msgdel},
    {"delete_conf", test::name_only, gate::none, action_delete_conf},
    {"sched_conf", test::name_only, gate::none, action_sched_conf},
    {"load_conf", test::name_only, gate::none, action_load_conf},
    {"delete_call", test::name_only, gate::none, action_delete_call},
};

// ---- second chain: every present keyword runs, in this order ----

// A selection that is not wholly the actor's to touch is refused whole;
// an empty one changes nothing, and the page says so.
template <selection (*act)(web_actor const&, form_fields const&)> void bulk_selected(form_request& q, str const&)
{
    answer_selection(q.s, act(q.actor, q.fields));
}
constexpr action_function bulk_delete = bulk_selected<do_action_delete_selected_accounts>;
constexpr action_function bulk_reboot = bulk_selected<do_action_reboot_selected_accounts>;
constexpr action_function bulk_disable = bulk_selected<do_action_disable_selected_accounts>;
constexpr action_function bulk_enable = bulk_selected<do_action_enable_selected_accounts>;
constexpr action_function bulk_clear_reg = bulk_selected<do_action_clear_registrations>;
constexpr action_function bulk_remove_cellphone = bulk_selected<do_action_remove_cellphone>;
constexpr action_function bulk_remove_email = bulk_selected<do_action_remove_email>;
constexpr action_function bulk_remove_mac = bulk_selected<do_action_remove_mac>;
constexpr action_function bulk_reset_dnd = bulk_selected<do_action_reset_dnd>;
constexpr action_function bulk_delete_address = bulk_selected<do_action_delete_selected_addresses>;
constexpr action_function bulk_white_list = bulk_selected<do_action_white_list_addresses>;
constexpr action_function bulk_black_list = bulk_selected<do_action_black_list_addresses>;
constexpr action_function bulk_delete_trunks = bulk_selected<do_action_delete_selected_trunks>;
constexpr action_function bulk_disable_trunks = bulk_selected<do_action_disable_selected_trunks>;
constexpr action_function bulk_enable_trunks = bulk_selected<do_action_enable_selected_trunks>;

// The account-list actions all need the accounts right: a user or console
// user must not clear or strip the accounts of the domain.
form_action const second_chain[] = {
    {"delete_selected", test::with_image, gate::accounts, bulk_delete},
    {"reboot_selected", test::with_image, gate::accounts, bulk_reboot},
    {"disable_selected", test::with_image, gate::accounts, bulk_disable},
    {"enable_selected", test::with_image, gate::accounts, bulk_enable},
    {"delete_trunks", test::with_image, gate::trunks, bulk_delete_trunks},
    {"disable_trunks", test::with_image, gate::trunks, bulk_disable_trunks},
    {"enable_trunks", test::with_image, gate::trunks, bulk_enable_trunks},
    {"delete_address", test::with_image, gate::none, bulk_delete_address},
    {"white_list", test::with_image, gate::none, bulk_white_list},
    {"black_list", test::with_image, gate::none, bulk_black_list},
    {"clear_reg", test::with_image, gate::accounts, bulk_clear_reg},
    {"remove_cellphone", test::with_image, gate::accounts, bulk_remove_cellphone},
    {"remove_email", test::with_image, gate::accounts, bulk_remove_email},
    {"remove_mac", test::with_image, gate::accounts, bulk_remove_mac},
};

// The values of "acc_action" (under the accounts right), compared exactly.
struct account_action {
    char const* value;
    action_function run;
};
account_action const account_actions[] = {
    {"reboot_selected", bulk_reboot},
    {"remove_cellphone", bulk_remove_cellphone},
    {"remove_email", bulk_remove_email},
    {"remove_mac", bulk_remove_mac},
    {"clear_reg", bulk_clear_reg},
    {"reset_dnd", bulk_reset_dnd},
};

// The keywords that only choose what a page shows: a link may carry them.
// Every other keyword changes something and needs a posted form token.
char const* const viewing_keywords[] = {
    "gotodomain", "domainedit", "dialplanedit", "searchadrbook", "sq", "editmoh", "sched_conf", "load_conf"};

bool is_viewing(char const* keyword)
{
    for (char const* k : viewing_keywords)
        if (str(k) == keyword)
            return true;
    return false;
}

bool asks_for_change(form_fields const& fields)
{
    auto changes = [&fields](form_action const& a) { return present_in(fields, a) && !is_viewing(a.keyword); };
    for (form_action const& a : first_chain)
        if (changes(a))
            return true;
    for (form_action const& a : second_chain)
        if (changes(a))
            return true;
    auto const acc = fields.find(str("acc_action"));
    return acc != fields.end() && !acc->second.empty();
}

// ---- the settings ----

bool is_port_setting(ctrl_settings::setting id)
{
    return id == ctrl_settings::ip_http_port || id == ctrl_settings::ip_https_port ||
        id == ctrl_settings::ip_sip_udp_port || id == ctrl_settings::ip_sip_tcp_port ||
        id == ctrl_settings::ip_sip_tls_port || id == ctrl_settings::ip_ldap_port || id == ctrl_settings::ip_tftp_port ||
        id == ctrl_settings::ip_snmp_port || id == ctrl_settings::ip_ntp_port || id == ctrl_settings::port_begin ||
        id == ctrl_settings::port_end;
}

// The media port range is two numbers; the listen ports are lists of
// bindings, each with a port ("5060", "192.168.1.10:5060 [::1]:5062").
bool is_port_value(ctrl_settings::setting id, str const& value)
{
    if (id == ctrl_settings::port_begin || id == ctrl_settings::port_end)
        return port_of(value) != 0;
    // The time server binds every address: a bare port only.
    if (id == ctrl_settings::ip_ntp_port)
        return value.is_number() && port_of(value) != 0;
    return port_setting_valid(value);
}

// ---- the answer to a post ----

// What the post did or why it did nothing, for the page after the
// redirect: an item of the dictionary in "message" (shown by the tag
// "form_message"); the field at fault has its own flag beside it.
void note_form_result(session& s, char const* done, bool not_allowed)
{
    str message;
    auto const preset = s.vars.find(str("message"));
    auto const refusal = s.vars.find(str("action_refused"));
    auto const port = s.vars.find(str("port_failed"));
    if (refusal != s.vars.end() && !refusal->second.empty())
        message = str("msg_action_refused");
    else if (form_refused(s))
        message = str("msg_refused");
    else if (port != s.vars.end() && !port->second.empty())
        message = str("msg_port_failed");
    else if (preset != s.vars.end() && !preset->second.empty())
        message = preset->second;
    else if (done != nullptr && !is_viewing(done)) {
        str const k(done);
        if (k.find(str("del")) >= 0 || k.find(str("remove")) >= 0)
            message = str("msg_deleted");
        else if (k.leftstr(3) == "add" || k.leftstr(3) == "new" || k.leftstr(4) == "load")
            message = str("msg_added");
        else
            message = str("msg_saved");
    } else if (not_allowed)
        message = str("msg_not_allowed");
    else if (done == nullptr)
        message = str("msg_nothing");
    if (!message.empty())
        s.vars[str("message")] = message;
}

// What became of each line of a CSV import or change, under the answer.
str csv_lines_html(http_request& r, session const& s, str const& file)
{
    auto const lines = s.vars.find(str("csv_lines"));
    if (lines == s.vars.end() || lines->second.empty())
        return str();
    str out("<ul class=\"csv_lines\" id=\"csv_lines\">");
    str rest = lines->second;
    while (!rest.empty()) {
        int const end = rest.find(str("\n"));
        str const line = end < 0 ? rest : rest.leftstr(end);
        rest = end < 0 ? str() : rest.substr(end + 1);
        str const result = line.get_field(1, '\t');
        out += str::sprintf("<li class=\"%S\">%s %s, %s: %s</li>",
            str::arg_cstr(result == "csv_line_taken" ? "taken" : "refused"),
            str::arg_str(get_field_text(r.lang_dict(file, str("csv_line")))),
            str::arg_str(get_field_text(line.get_field(0, '\t'))), str::arg_str(get_field_text(line.get_field(2, '\t'))),
            str::arg_str(get_field_text(r.lang_dict(file, result))));
    }
    auto const more = s.vars.find(str("csv_more"));
    if (more != s.vars.end() && !more->second.empty())
        out += str::sprintf("<li>%s %s</li>", str::arg_str(get_field_text(r.lang_dict(file, str("csv_more")))),
            str::arg_str(get_field_text(more->second)));
    return out + str("</ul>");
}

// The page posted to, with the query of its address unless that asks for a
// change (which the GET would be refused).
str redirect_target(http_request const& r, str const& page)
{
    str const target = r.request_header.get_line(0).get_field(1, str(" \r\n"));
    int const query = target.find(str("?"));
    str const name = page.empty() ? str("reg_index.htm") : page;
    if (query < 0)
        return name;
    form_fields args;
    convert_post_body(target.substr(query + 1), args);
    return asks_for_change(args) ? name : name + target.substr(query);
}

// ---- bulk helpers ----

// An alias the actor may touch; a foreign one is said in the log.
bool selectable_alias(web_actor const& a, int alias)
{
    if (may_touch_alias(a, alias))
        return true;
    if (user_alias.has_row(alias))
        log_msg(log_group::web, 3,
            str::sprintf("Warning: account %d of another domain selected from the web, nothing changed",
                str::arg_int(alias)));
    return false;
}

// The selected aliases, all or none (see act_on_selected).
template <class Apply> selection for_selected(web_actor const& a, form_fields const& fields, Apply&& apply)
{
    return act_on_selected(fields, [&a](int alias) { return selectable_alias(a, alias); }, apply);
}

// The same, for the actions that stay in the session's domain whatever the
// session's type: the alias's domain equals the session's "domain" text.
// The account of each alias is acted on.
template <class Apply> selection for_selected_in_domain(web_actor const& a, form_fields const& fields, Apply&& apply)
{
    return act_on_selected(
        fields,
        [&a](int alias) {
            return selectable_alias(a, alias) && !a.domain.empty() && user_alias.get(alias, user_alias_domain) == a.domain;
        },
        [&apply](int alias) { apply(user_alias.get(alias, user_alias_user).value()); });
}

selection set_extension_column(web_actor const& a, form_fields const& fields, str const& column, str const& value)
{
    return for_selected_in_domain(a, fields, [&](int account) {
        if (is_extension(account))
            set_extension_parm(account, column, value);
    });
}

} // namespace

std::vector<str> state_changing_form_keywords()
{
    std::vector<str> out;
    for (form_action const& a : first_chain)
        if (!is_viewing(a.keyword))
            out.push_back(str(a.keyword));
    for (form_action const& a : second_chain)
        out.push_back(str(a.keyword));
    return out;
}

std::vector<str> account_action_values()
{
    std::vector<str> out;
    for (account_action const& a : account_actions)
        out.push_back(str(a.value));
    return out;
}

// ---- multipart ----

bool split_multipart(str const& body, str const& boundary, form_fields& fields)
{
    form_bytes const bytes(body);
    std::vector<form_part> parts;
    if (form_parts(bytes, boundary, parts) != nullptr)
        return false;
    // A later part of a name replaces an earlier one.
    form_fields parsed;
    for (form_part const& p : parts)
        read_form_value(bytes, p, parsed[p.name]);
    for (auto& f : parsed)
        fields[f.first] = f.second;
    return true;
}

namespace {

// Does the form carry the keyword (also as an image button's "keyword.x")?
bool form_carries(std::vector<form_part> const& parts, char const* keyword)
{
    str const k(keyword), image = str(keyword) + str(".x");
    for (form_part const& p : parts)
        if (p.name == k || p.name == image)
            return true;
    return false;
}

// The multipart split of a body spooled to disk, by the reader of a form in
// memory. A large file that only an archive's own reader takes stays where
// it lies (r.spooled_fields: its value's offset and length; the field
// itself empty): the restore's "tar", and the archive ("file") of a new
// domain. Any other part over the bound of an upload held in memory is
// refused.
// Reads only the request and its spool: it runs without ctrl_run_mutex.
bool split_spooled_multipart(
    http_request& r, str const& boundary, long long inline_most, form_fields& fields, str& why)
{
    form_bytes const bytes(r.spool_fd, r.spool_length);
    std::vector<form_part> parts;
    if (char const* const refused = form_parts(bytes, boundary, parts)) {
        why = str(refused);
        return false;
    }
    bool const new_domain = form_carries(parts, "adddomain");
    form_fields parsed;
    std::map<str, std::pair<long long, long long>> kept;
    for (form_part const& p : parts) {
        // A later part of a name replaces an earlier one, here as in memory.
        kept.erase(p.name);
        bool const archive = p.name == "tar" || (p.name == "file" && new_domain);
        if (p.file && archive && p.value_length > http_request::spool_from) {
            parsed[p.name] = str();
            kept[p.name] = {p.value_at, p.value_length};
        } else if (p.value_length > inline_most) {
            why = str("A field of the form is larger than this server takes");
            return false;
        } else if (!read_form_value(bytes, p, parsed[p.name])) {
            why = str("The form could not be read back");
            return false;
        }
    }
    for (auto& f : parsed)
        fields[f.first] = f.second;
    r.spooled_fields = std::move(kept);
    return true;
}

// A new domain's archive spooled to disk, read and staged (checked, its
// recordings written and synced) before the keyword runs, without
// ctrl_run_mutex, as its time grows with the archive; the keyword then
// only makes the rows and links the recordings into place. Only for the
// system administrator's session with its token (the keyword's own checks
// follow as for any form). False when the request was answered here.
std::unique_ptr<staged_domain_archive> staged_domain_upload;
http_request const* staged_domain_for = nullptr;

std::unique_ptr<staged_domain_archive> take_staged_domain(http_request const& r)
{
    if (staged_domain_for != &r)
        return nullptr;
    staged_domain_for = nullptr;
    return std::move(staged_domain_upload);
}

bool read_spooled_domain_archive(http_request& r, form_fields& fields)
{
    auto const file = r.spooled_fields.find(str("file"));
    if (file == r.spooled_fields.end() || r.session_link == sessions.end() || r.session_link->second.type != 0)
        return true;
    form_fields checked = fields;
    if (change_refusal(r, checked) != nullptr)
        return true;
    str const id = r.session_link->first;
    auto const [offset, length] = file->second;
    if (length > INT_MAX) {
        // The import holds the archive whole in memory.
        log_msg(log_group::web, 3, str("multipart/form-data: a domain archive over 2 GiB refused"));
        r.error(str("413 Content Too Large"), str("A field of the form is larger than this server takes"));
        return false;
    }
    form_bytes const bytes(r.spool_fd, r.spool_length);
    str archive;
    std::unique_ptr<staged_domain_archive> staged;
    ctrl_run_mutex.unlock();
    bool const read = bytes.read(offset, length, archive);
    if (read)
        staged = stage_domain_archive(archive);
    ctrl_run_mutex.lock();
    r.session_link = sessions.find(id);
    if (r.session_link == sessions.end()) {
        r.error(str("403 Permission Denied"), str("The session ended while the archive was read"));
        return false;
    }
    if (!read) {
        log_msg(log_group::web, 1, str("multipart/form-data: a domain archive could not be read back from its spool"));
        r.error(str("500 Internal Server Error"), str("The form could not be read back"));
        return false;
    }
    fields[str("file")] = archive;
    staged_domain_upload = std::move(staged);
    staged_domain_for = &r;
    return true;
}

// A restore's archive spooled to disk is staged before the keyword runs,
// without ctrl_run_mutex, so that its time, which grows with the archive,
// holds no one; the keyword then only commits it. Staged only for the
// system administrator's session with its token (the keyword's own checks
// follow as for any form); the staging changes nothing of the installation.
std::unique_ptr<staged_restore> staged_upload;
http_request const* staged_for = nullptr;

bool stage_spooled_restore(http_request& r, form_fields const& fields)
{
    auto const tar = r.spooled_fields.find(str("tar"));
    if (tar == r.spooled_fields.end() || !fields.count(str("savetar")) || r.session_link == sessions.end() ||
        r.session_link->second.type != 0)
        return true;
    form_fields checked = fields;
    if (change_refusal(r, checked) != nullptr)
        return true;
    str const id = r.session_link->first;
    str const config_name = backup_config_name();
    int const fd = r.spool_fd;
    auto const [offset, length] = tar->second;
    ctrl_run_mutex.unlock();
    std::unique_ptr<staged_restore> staged = stage_restore(fd, offset, length, config_name);
    ctrl_run_mutex.lock();
    r.session_link = sessions.find(id);
    if (r.session_link == sessions.end()) {
        // Logged out or timed out meanwhile: the staging goes with it.
        r.error(str("403 Permission Denied"), str("The session ended while the archive was read"));
        return false;
    }
    staged_upload = std::move(staged);
    staged_for = &r;
    return true;
}

} // namespace

std::unique_ptr<staged_restore> take_staged_restore(http_request const& r)
{
    if (staged_for != &r)
        return nullptr;
    staged_for = nullptr;
    return std::move(staged_upload);
}

void webadmin_post_form_data(http_request& r, str const& page, str const& body, str const& boundary)
{
    form_fields fields;
    if (r.spooled_body()) {
        // The split reads the whole spool, so its time grows with the
        // upload: it holds nobody else's page or call meanwhile.
        str why;
        long long const inline_most = ctrl_read_number(ctrl_settings::max_tcp_length, 16777216);
        bool const had_session = r.session_link != sessions.end();
        str const id = had_session ? r.session_link->first : str();
        ctrl_run_mutex.unlock();
        bool const split = split_spooled_multipart(r, boundary, inline_most, fields, why);
        ctrl_run_mutex.lock();
        if (had_session)
            r.session_link = sessions.find(id);
        if (!split) {
            log_msg(log_group::web, 3, str::sprintf("multipart/form-data: %s", why));
            r.error(str("400 Bad Request"), why);
            r.input.clear();
            r.close_after_reply = true;
            return;
        }
        if (!stage_spooled_restore(r, fields) || !read_spooled_domain_archive(r, fields))
            return;
        webadmin_post_file(r, page, fields);
        // Not taken by the keyword (refused, say): the staging goes.
        take_staged_restore(r);
        take_staged_domain(r);
        return;
    }
    if (!split_multipart(body, boundary, fields)) {
        // A body cut short is no form: nothing of it is acted on, and the
        // connection, whose framing can no longer be trusted, ends.
        log_msg(log_group::web, 3,
            str::sprintf("multipart/form-data: Could not find end %s in body", str::arg_str(boundary.leftstr(80))));
        r.error(str("400 Bad Request"), str("Incomplete form data"));
        r.input.clear();
        r.close_after_reply = true;
        return;
    }
    webadmin_post_file(r, page, fields);
}

void webadmin_post_file(http_request& r, str const& page, form_fields& fields)
{
    if (r.session_link != sessions.end()) {
        // Before anything reads the fields: the token leaves them here.
        char const* const refusal = change_refusal(r, fields);
        if (refusal != nullptr && asks_for_change(fields)) {
            log_refused_change(r, refusal);
            r.error(str("403 Permission Denied"), str("Cross-site request refused"));
            return;
        }
        session& s = r.session_link->second;
        // The rows the page opens, each only when the session may see it.
        // A form that names an account the session may not open acts on no
        // account at all: not on the one the session happens to have open.
        bool refused = false;
        for (char const* key : {"id", "trunk", "dialplan", "button"}) {
            if (!fields.count(str(key)))
                continue;
            if (check_domain_permission(fields, s, str(key)))
                s.vars[str(key)] = decimal(fields[str(key)].value());
            else if (str(key) == "id" && fields[str(key)].value() > 0)
                refused = true;
        }
        // A page asked for with another tenant's account shows no empty
        // form of it: it is refused as a page the session may not see.
        if (refused && r.request_method != "POST") {
            r.error(str("403 Permission Denied"), str("Please log in with the appropriate permissions"));
            return;
        }
        // The address-book entry the page opens in its form.
        auto const entry = fields.find(str("adrbook"));
        if (entry != fields.end()) {
            int const row = entry->second.value();
            if (row <= 0) {
                // A new entry: the form starts empty.
                for (char const* name : {"adrbook", "first", "last", "number", "speed", "type", "cmc", "comment"})
                    s.vars[str(name)] = str();
            } else if (may_touch_adrbook_entry(web_actor::of(s), row)) {
                s.vars[str("adrbook")] = decimal(row);
            }
        }
        form_request q {r, s, web_actor::of(s), str(), fields};
        auto const d = s.vars.find(str("domain"));
        q.domain = d == s.vars.end() ? str() : d->second;

        // A result of an earlier post is not this one's.
        if (r.post_redirect_get)
            forget_form_results(s);
        char const* done = nullptr; // the keyword that ran, for the message
        bool not_allowed = refused;
        // True when the keyword ran.
        auto attempt = [&](form_action const& a) {
            if (refused || !present(q, a))
                return false;
            if (!gate_holds(q, a.right)) {
                not_allowed = true;
                return false;
            }
            run(q, a);
            done = a.keyword;
            return true;
        };
        for (form_action const& a : first_chain)
            if (attempt(a))
                break;
        for (form_action const& a : second_chain)
            attempt(a);
        auto const acc = fields.find(str("acc_action"));
        if (!refused && acc != fields.end() && !acc->second.empty()) {
            if (!gate_holds(q, gate::accounts))
                not_allowed = true;
            for (account_action const& a : account_actions)
                if (gate_holds(q, gate::accounts) && acc->second == a.value) {
                    a.run(q, acc->second);
                    done = a.value;
                }
        }
        if (q.answered)
            return;
        if (r.post_redirect_get) {
            note_form_result(s, done, not_allowed);
            r.see_other(redirect_target(r, page));
            return;
        }
    }
    r.get_file(page.empty() ? str("reg_index.htm") : page, str());
}

void install_webadmin()
{
    web_services.post_file = webadmin_post_file;
    web_services.post_form_data = webadmin_post_form_data;
    install_webadmin_ajax();
    install_console();
    install_account_lists();
    install_account_forms();
    install_trunk_pages();
    install_user_lists();
    install_adrbook_forms();
    install_soap_api();
    install_maintenance_page();
    register_template_tag(str("form_message"), [](http_request& r, str const&, str const& file) {
        session const& s = tag_session(r);
        auto const i = s.vars.find(str("message"));
        if (i == s.vars.end() || i->second.empty())
            return 0;
        bool const port = i->second == "msg_port_failed";
        // "msg_refused_..." and "msg_failed_...": a refusal or failure with
        // its reason in the item's own words.
        bool const bad = i->second == "msg_refused" || i->second == "msg_not_allowed" ||
            i->second == "msg_action_refused" || i->second == "msg_csv_partly" || port ||
            i->second.leftstr(12) == "msg_refused_" || i->second.leftstr(11) == "msg_failed_";
        // A port that could not be opened is named with its reason; other
        // answers name what they are about.
        auto const failed = s.vars.find(str(port ? "port_failed" : "message_detail"));
        str const detail =
            failed != s.vars.end() && !failed->second.empty() ? str(" ") + get_html_text(failed->second) : str();
        r.output += str::sprintf("<p class=\"message %S\" role=\"%S\" id=\"form_message\">%s%s</p>",
            str::arg_cstr(bad ? "error" : "ok"), str::arg_cstr(bad ? "alert" : "status"),
            str::arg_str(get_field_text(r.lang_dict(file, i->second))), str::arg_str(detail));
        r.output += csv_lines_html(r, s, file);
        return 0;
    });
    // The rule of the password fields of a form: "admin" for the system
    // administrator's.
    register_template_tag(str("password_rule"), [](http_request& r, str const& tag, str const& file) {
        bool const admin = tag_field(tag, 1) == "admin";
        r.output += str::sprintf("<p class=\"hint\" id=\"%S\">%s</p>",
            str::arg_cstr(admin ? "admin_password_rule" : "password_rule"),
            str::arg_str(password_rule_words(file, r.session_language(),
                admin ? admin_password_min_length() : password_min_length(), admin)));
        return 0;
    });
    // The lists of a domain's accounts: for its administrators only.
    register_template_tag(str("mac_list"), [](http_request& r, str const&, str const&) {
        web_actor const a = web_actor::of(tag_session(r));
        if (has_right(a, web_right::domain_admin) && may_touch_domain(a, a.domain_id))
            r.output += html_maclist(a.domain_id);
        return 0;
    });
    // The wall board's queues for the session's own extension, blank-separated.
    register_template_tag(str("wall_board_queues"), [](http_request& r, str const&, str const&) {
        session const& s = tag_session(r);
        auto const id = s.vars.find(str("id"));
        int const account = id == s.vars.end() ? 0 : id->second.value();
        if (!is_extension(account) || !may_touch_account(web_actor::of(s), account))
            return 0;
        str names;
        for (str const& name : wall_board_queues(account))
            names += (names.empty() ? str() : str(" ")) + name;
        r.output += get_field_text(names);
        return 0;
    });
    register_template_tag(str("user_index"), [](http_request& r, str const&, str const& file) {
        web_actor const a = web_actor::of(tag_session(r));
        if (has_right(a, web_right::domain_admin) && may_touch_domain(a, a.domain_id))
            r.output += html_user_index(tag_session(r), file);
        return 0;
    });
}

// ---- settings and domain creation ----

int admin_password_min_length() { return std::max(6, password_min_length()); }

bool admin_password_acceptable(str const& password, str const& login)
{
    // The system administrator's password guards everything the users'
    // guard: at least their rule, and never the login name, which is the
    // first word anyone tries.
    return password.length() >= admin_password_min_length() && password != login &&
        password != ctrl_read_registry(ctrl_settings::pw_user);
}

void do_action_save(form_fields const& fields, std::map<str, str>& results)
{
    // All or nothing: every field is checked before the first is stored,
    // so that a form with one field refused leaves every setting as it was.
    std::vector<std::pair<ctrl_settings::setting, str>> writes;
    str admin_password;
    for (auto const& [name, value] : fields) {
        if (name.empty())
            continue;
        if (name == "pw_pass1") {
            // Stored only as a salted hash; an empty pair is a form saved
            // without a new password, not an empty password.
            if (value != field(fields, "pw_pass2"))
                results[str("pass_mismatch")] = str("pw_pass1");
            else if (!value.empty() && !admin_password_acceptable(value, field(fields, "pw_user")))
                results[str("pass_short")] = str("pw_pass1");
            else
                admin_password = value;
            continue;
        }
        if (name == "pw_pass2" || name == "email_pass2" || name == "save" || name == "save.x" || name == "save.y" ||
            name == "session")
            continue;
        ctrl_settings::setting const id = ctrl_variable_lookup(name);
        if (id == ctrl_settings::not_found)
            continue;
        // The administrator's password changes only through the pair above.
        if (id == ctrl_settings::pw_pass)
            continue;
        if (id == ctrl_settings::email_pass) {
            if (name == "email_pass" && !value.empty() && value == field(fields, "email_pass2"))
                writes.emplace_back(id, value);
            else if (name == "email_pass" && value != field(fields, "email_pass2") && fields.count(str("email_pass2")))
                results[str("pass_mismatch")] = str("email_pass");
            continue;
        }
        if (id == ctrl_settings::pw_user && (value.empty() || !value.get_field(1, '@').empty()))
            continue;
        // Secrets are shown masked: an empty field leaves them as they are.
        if (value.empty() && ctrl_setting_is_secret(id))
            continue;
        // A port that is none would be replaced by a default at the next
        // start, with a line in the log as the only word of it.
        if (is_port_setting(id) && !value.empty() && !is_port_value(id, value)) {
            results[str("port_invalid")] = name;
            continue;
        }
        // The leg table has call_port_count slots: a larger number (or none)
        // would be taken as all of them without a word.
        if (id == ctrl_settings::call_legs && !value.empty() &&
            !(value.is_number() && value.value() >= 1 && value.value() <= call_port_count)) {
            log_msg(log_group::web, 2,
                str::sprintf("Settings: call_legs %s not taken: the leg table holds 1 to %d legs",
                    str::arg_str(value.leftstr(16)), str::arg_int(call_port_count)));
            results[str("legs_invalid")] = name;
            continue;
        }
        writes.emplace_back(id, value);
    }
    for (char const* refusal : {"pass_mismatch", "pass_short", "port_invalid", "legs_invalid"})
        if (results.count(str(refusal))) {
            log_msg(log_group::web, 3, str("Settings: a field was refused, nothing of the form was stored"));
            return;
        }
    // Only what this save could not open is told.
    take_sip_port_failures();
    ctrl_write_registries(writes, false);
    if (!admin_password.empty())
        set_admin_password(admin_password);
    // The SIP ports were opened again once, with the saved values.
    str const failed = take_sip_port_failures_text();
    if (!failed.empty())
        results[str("port_failed")] = failed + str(".");
    save_config_by_administrator();
}

str imported_domain_text(int domain, int audio_files)
{
    str const id = decimal(domain);
    std::set<int> const accounts = users.search_list(users_domain, id, 2147483647, 0, false);
    int voicemail = 0;
    for (int account : accounts)
        voicemail += messages.count(messages_user, decimal(account));
    int const entries = adrbook.count(adrbook_domain, id);
    using utils::counted_text;
    return domains.get(domain, domains_name) + str(": ") + counted_text(int(accounts.size()), "account", "accounts") +
        str(", ") + counted_text(trunks.count(trunks_domain, id), "trunk", "trunks") + str(", ") +
        counted_text(dial_plan.count(dial_plan_domain, id), "dial plan", "dial plans") + str(", ") +
        counted_text(entries, "address book entry", "address book entries") + str(", ") +
        counted_text(voicemail, "voicemail message", "voicemail messages") + str(", ") +
        counted_text(audio_files, "audio file", "audio files") +
        str(" (greetings, recorded names, messages, announcements)");
}

int do_action_adddomain(session& s, form_fields const& fields, staged_domain_archive const* staged)
{
    str const name = field(fields, "primary_name");
    str const aliases = field(fields, "alias_name");
    str const archive = field(fields, "file");
    // Always a new domain: the one the session has open is not passed. An
    // archive held in memory (under a MiB) is staged here.
    int const domain = archive.empty() ? setup_domain(s.vars, 0, name, aliases)
        : staged != nullptr            ? import_domain(s.vars, name, aliases, *staged)
                                       : import_domain(s.vars, name, aliases, archive);
    str const audio = s.vars[str("imported_audio")];
    s.vars.erase(str("imported_audio"));
    if (domain != 0)
        log_msg(log_group::web, 4,
            str::sprintf("Domain %s created from the web (%d)", str::arg_str(domains.get(domain, domains_name)),
                str::arg_int(domain)));
    if (domain != 0 && !archive.empty()) {
        str const what = imported_domain_text(domain, audio.value());
        log_msg(log_group::web, 4, str::sprintf("Domain archive imported: %s", str::arg_str(what)));
        s.vars[str("message")] = str("msg_domain_imported");
        s.vars[str("message_detail")] = what;
    }
    return domain;
}

// ---- domain checks ----

bool check_domain_permission(form_fields const& fields, session const& s, str const& key)
{
    if (s.type == 0)
        return true;
    if (s.type < 1 || s.type > 3)
        return false;
    auto const d = s.vars.find(str("domain"));
    int const domain = d == s.vars.end() ? 0 : d->second.value();
    if (domain == 0)
        return false;
    auto const f = fields.find(key);
    if (f == fields.end())
        return false;
    int const row = f->second.value();
    if (row <= 0)
        return false;
    int owner;
    char const* what;
    if (key == "id") {
        // Users and console users work on their own account only.
        if (s.type != 1) {
            auto const own = s.vars.find(str("id"));
            return own != s.vars.end() && own->second.value() == row;
        }
        owner = users.get(row, users_domain).value();
        what = "user";
    } else if (key == "trunk" || key == "dialplan") {
        if (s.type != 1)
            return false;
        owner = key == "trunk" ? trunks.get(row, trunks_domain).value() : dial_plan.get(row, dial_plan_domain).value();
        what = key == "trunk" ? "trunk" : "dial plan";
    } else if (key == "button") {
        if (s.type != 1)
            return false;
        owner = button_lists.get(row, button_list_domain).value();
        what = "button profile";
    } else {
        return false;
    }
    if (owner == 0)
        return false;
    if (owner == domain)
        return true;
    log_msg(log_group::web, 3,
        str::sprintf("Warning: someone from %s trying to access %s domain %S",
            str::arg_str(get_canonical_domain_name(domain)), str::arg_str(get_canonical_domain_name(owner)),
            str::arg_cstr(what)));
    return false;
}

// ---- bulk account actions ----

int selected_alias(str const& field_name)
{
    int const id = field_name.get_field(1, '_').value();
    return id > 0 ? id : 0;
}

selection do_action_delete_selected_accounts(web_actor const& a, form_fields const& fields)
{
    return for_selected(a, fields, [](int alias) { delete_user_and_aliases(alias); });
}

selection do_action_disable_selected_accounts(web_actor const& a, form_fields const& fields)
{
    return for_selected(a, fields, [](int alias) { disable_user(alias); });
}

selection do_action_enable_selected_accounts(web_actor const& a, form_fields const& fields)
{
    return for_selected(a, fields, [](int alias) { enable_user(alias); });
}

selection do_action_reboot_selected_accounts(web_actor const& a, form_fields const& fields)
{
    return for_selected(a, fields, [](int alias) { reboot_devices(alias); });
}

selection do_action_clear_registrations(web_actor const& a, form_fields const& fields)
{
    return for_selected_in_domain(a, fields, [](int account) {
        if (account != 0)
            clear_registrations(account);
    });
}

selection do_action_remove_cellphone(web_actor const& a, form_fields const& fields)
{
    return set_extension_column(a, fields, extensions_cell_display, str());
}

selection do_action_remove_email(web_actor const& a, form_fields const& fields)
{
    return set_extension_column(a, fields, extensions_email_address, str());
}

selection do_action_remove_mac(web_actor const& a, form_fields const& fields)
{
    return set_extension_column(a, fields, extensions_mac, str());
}

selection do_action_reset_dnd(web_actor const& a, form_fields const& fields)
{
    return set_extension_column(a, fields, extensions_dnd, str("false"));
}

void answer_selection(session& s, selection outcome)
{
    if (outcome == selection::refused)
        refuse_form(s);
    else if (outcome == selection::none)
        note_form_done(s, "msg_nothing");
}

void add_registration(session const& s, str const& contact, str const& event)
{
    auto var = [&s](char const* name) {
        auto const i = s.vars.find(str(name));
        return i == s.vars.end() ? 0 : i->second.value();
    };
    int const domain = var("domain");
    if (domain <= 0 || !domains.has_row(domain)) {
        log_msg(log_group::web, 1, str::sprintf("Add Registration: Domain %d does not exist", str::arg_int(domain)));
        return;
    }
    int const account = var("id");
    if (users.get(account, users_domain).value() != domain) {
        log_msg(log_group::web, 1,
            str::sprintf("Add Registration: User %d is not in domain %d", str::arg_int(account), str::arg_int(domain)));
        return;
    }
    str const name = get_canonical_user_name(account);
    int const row = registrations.add_row(false);
    if (row == 0)
        return;
    registrations.set(row, registrations_domain, decimal(domain), false, false);
    registrations.set(row, registrations_from, name, false, false);
    registrations.set(row, registrations_to, name, false, false);
    registrations.set(row, registrations_fuser, decimal(account), false, false);
    registrations.set(row, registrations_tuser, decimal(account), false, false);
    registrations.set(row, registrations_contact, contact, false, false);
    registrations.set(row, registrations_event, event.tolower(), true, true);
    report_max_registrations(atimestamp::now(), registrations.count(), registrations.count(registrations_event, str()));
}
