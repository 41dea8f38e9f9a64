#include "web/login.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/config.h"
#include "db/tables.h"
#include "foundation/parse.h"
#include "foundation/syslog_client.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_ip.h"
#include "runtime/locks.h"
#include "security/auth.h"
#include "security/password.h"
#include "web/dict.h"
#include "web/form_token.h"
#include "web/text_utils.h"
#include "web/session.h"
#include "web/web_hooks.h"

str const initial_password_file("initial_admin_password.txt");
str const cookie_secret_file("web_cookie_key");
str const revoked_logins_file("web_revoked_logins");

namespace {

str cookie_secret;
// Login cookies ended by a logout before their expiry: id to expiry (in
// seconds since 1970). Bounded: the earliest to expire go first.
std::map<str, long long> revoked_logins;
constexpr size_t most_revoked_logins = 20000;

std::string text(str const& s) { return std::string(reinterpret_cast<char const*>(s.bytes()), s.length()); }

// Written whole to a temporary name and renamed, readable by the owner only.
bool write_private_file(str const& name, str const& content)
{
    str const temp = name + str(".tmp");
    int const fd = ::open(text(temp).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, content.bytes(), content.length()) == content.length();
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok || ::rename(text(temp).c_str(), text(name).c_str()) != 0) {
        ::unlink(text(temp).c_str());
        return false;
    }
    return true;
}

str header_field(str const& header, char const* name)
{
    return header.get_record_content(str(name), ':', str::lws);
}

str host_of(str const& header) { return header_field(header, "Host").get_field(0, ':'); }

bool find_account(str const& name, str const& host, int domain, login_account& out)
{
    return web_services.find_login_account && web_services.find_login_account(name, host, domain, out);
}

// A request argument; absent ones are not entered into the map.
str login_arg(std::map<str, str> const& args, char const* name)
{
    auto const i = args.find(str(name));
    return i == args.end() ? str() : i->second;
}

// The arguments are a login attempt: an account, a password or the login
// form's button.
bool is_login_attempt(std::map<str, str> const& args)
{
    return !login_arg(args, "login_account").empty() || !login_arg(args, "login_password").empty() ||
        !login_arg(args, "login").empty();
}

// The password check of an account that is not an extension: the domain's
// provisioning password, never the default one.
bool prov_login_allowed(str const& login, str const& password_expected)
{
    return login.length() > 5 && login.get_field(1, '@').empty() && !password_expected.empty() &&
        password_expected != default_domain_password;
}

bool cookie_safe(str const& text)
{
    for (int i = 0; i < text.length(); i++) {
        unsigned char const c = text[i];
        if (c <= ' ' || c == '"' || c == ';' || c == ',' || c == '\\' || c >= 127)
            return false;
    }
    return !text.empty();
}

str login_cookie(str const& id, str const& login, int type, str const& credential)
{
    long long const duration = ctrl_read_registry(ctrl_settings::cookie_duration).value();
    long long const expiry = static_cast<long long>(time(nullptr)) + (duration > 0 ? duration : 0);
    str const word = session_type_word(type);
    str const exp = str::sprintf("%d", str::arg_int(static_cast<int>(expiry)));
    return str::sprintf("\"%s %s %s %s %s\"; Expires=%s", str::arg_str(id), str::arg_str(login), str::arg_str(word),
        str::arg_str(exp), str::arg_str(login_cookie_mac(id, login, word, exp, credential)),
        str::arg_str(http_date_text(expiry, 1)));
}

void reset_to_anonymous(session& s)
{
    drop_form_token(s);
    str const langsel = s.vars[str("langsel")], wrong = s.vars[str("wrong_password")],
              expired = s.vars[str("expired")];
    s.type = 4;
    s.vars.clear();
    s.last_args.clear();
    s.vars[str("langsel")] = langsel;
    s.vars[str("wrong_password")] = wrong;
    s.vars[str("expired")] = expired;
}

void save_revoked_logins()
{
    str out;
    for (auto const& [id, expiry] : revoked_logins)
        out += str::sprintf("%s %d\n", str::arg_str(id), str::arg_int(static_cast<int>(expiry)));
    if (!write_private_file(revoked_logins_file, out))
        log_msg(log_group::web, 2, str::sprintf("Cannot write %s", str::arg_str(revoked_logins_file)));
}

bool login_revoked(str const& id)
{
    auto const i = revoked_logins.find(id);
    return i != revoked_logins.end() && i->second > static_cast<long long>(time(nullptr));
}

bool restore_from_cookie(http_request& r, route_request& q)
{
    str const value = http_request::session_cookie(q.header);
    str const id = value.get_field(0, ' ');
    if (id.length() != 20)
        return false;
    if (login_revoked(id)) {
        log_msg(log_group::web, 5, str::sprintf("Login %s was ended by a logout", str::arg_str(session_log_name(id))));
        return false;
    }
    str const word = value.get_field(2, ' ');
    if (word.empty())
        return false;
    log_msg(log_group::web, 5, str::sprintf("Restoring existing session %s", str::arg_str(session_log_name(id))));
    str const login = value.get_field(1, ' '), expiry = value.get_field(3, ' '), mac = value.get_field(4, ' ');
    bool ok = expiry.is_number() && expiry.value() > time(nullptr);
    session s;
    str path;
    if (ok && word == "administrator") {
        // Only the administrator's login name may hold this role, and a
        // password changed since makes the cookie void.
        ok = login == ctrl_read_registry(ctrl_settings::pw_user) &&
            equal_in_constant_time(
                login_cookie_mac(id, login, word, expiry, ctrl_read_registry(ctrl_settings::pw_pass)), mac);
        s.type = 0;
        s.vars[str("lang")] = web_system_language();
        s.vars[str("admin")] = str("true");
        path = c_reg_link;
    } else if (ok) {
        login_account a;
        ok = find_account(login, host_of(q.header), 0, a);
        if (ok && !a.extension)
            ok = prov_login_allowed(login, a.prov_pass);
        else if (ok)
            ok = !a.web_pass.empty();
        ok = ok && equal_in_constant_time(login_cookie_mac(id, login, word, expiry, a.extension ? a.web_pass : a.prov_pass), mac);
        str const account = str::sprintf("%d", str::arg_int(a.account));
        str const domain = str::sprintf("%d", str::arg_int(a.domain));
        if (ok && word == "domain") {
            ok = !a.extension || a.admin == "true";
            s.type = 1;
            s.vars[str("lang")] = a.domain_lang;
            s.vars[str("name")] = account;
            s.vars[str("domain")] = domain;
            path = c_dom_link;
        } else if (ok && (word == "user" || word == "console")) {
            ok = a.extension;
            s.type = word == "user" ? 2 : 3;
            s.vars[str("lang")] = a.lang;
            s.vars[str("id")] = account;
            s.vars[str("ext")] = str::sprintf("%d", str::arg_int(a.ext));
            s.vars[str("name")] = account;
            s.vars[str("domain")] = domain;
            if (s.type == 3)
                s.vars[str("user")] = account;
            path = s.type == 2 ? c_usr_link : c_console_link;
        } else
            ok = false; // a word that names no role restores nothing
    }
    if (!ok) {
        log_msg(log_group::web, 5, str("Session could not be restored"));
        failed_credential(r, login);
        return false;
    }
    str const holder = s.type == 0 ? session_type_word(0) : s.vars[str("name")];
    str const peer = r.connection.get_remote_adr().adr;
    make_room_for_login(holder, peer);
    proved_credential(r, login);
    r.setup_session(s, id);
    book_login(id, holder, peer);
    q.path = path;
    return true;
}

// The portal's login form, filled for a session that lives only while the
// page is made: its language and, after a failed attempt, the message and
// the account as typed (never the password).
void pac_login_form(http_request& r, str const& account, bool failed)
{
    session temporary;
    temporary.type = 4;
    str language;
    if (r.session_link != sessions.end()) {
        auto const l = r.session_link->second.vars.find(str("langsel"));
        if (l != r.session_link->second.vars.end())
            language = l->second;
    }
    temporary.vars[str("langsel")] = language.empty() ? web_system_language() : language;
    temporary.vars[str("login_account")] = account;
    if (failed)
        temporary.vars[str("wrong_password")] = str("true");
    str const id = new_session_id();
    sessions[id] = temporary;
    r.session_link = sessions.find(id);
    r.get_file(str("pac_login.htm"), str());
    sessions.erase(id);
    r.session_link = sessions.end();
}

bool pac_login(http_request& r, route_request& q)
{
    // Without login fields the page itself: the form.
    if (!q.arguments.count(str("login_account")) && !q.arguments.count(str("login_password"))) {
        pac_login_form(r, str(), false);
        return true;
    }
    str const account = login_arg(q.arguments, "login_account");
    str const name = account.get_field(0, '@');
    str domain_text = account.contains_char('@') ? account.substr(account.find(str("@")) + 1) : str();
    if (domain_text.empty())
        domain_text = header_field(q.header, "Host").get_field(0, ':');
    int const domain = web_services.find_domain ? web_services.find_domain(domain_text) : 0;
    login_account a;
    bool const found = domain != 0 && find_account(name, str(), domain, a) && a.extension;
    str const& password = login_arg(q.arguments, "login_password");
    if (!found || a.web_pass.empty() || !equal_in_constant_time(password, a.web_pass)) {
        str const visitor = r.session_link != sessions.end() ? r.session_link->first : str();
        failed_credential(r, account);
        // The form again, with the message, so that the entry can be
        // corrected where it was made, in the visitor's language.
        r.session_link = visitor.empty() ? sessions.end() : sessions.find(visitor);
        pac_login_form(r, account, true);
        return true;
    }
    proved_credential(r, account);
    str const holder = str::sprintf("%d", str::arg_int(a.account));
    str const peer = r.connection.get_remote_adr().adr;
    make_room_for_login(holder, peer);
    str const id = new_session_id();
    book_login(id, holder, peer);
    session& s = sessions[id];
    s.type = 2;
    s.vars[str("lang")] = a.lang;
    s.vars[str("id")] = str::sprintf("%d", str::arg_int(a.account));
    // The extension row, for the pages that load its columns.
    s.vars[str("ext")] = str::sprintf("%d", str::arg_int(a.ext));
    s.vars[str("domain")] = str::sprintf("%d", str::arg_int(a.domain));
    s.vars[str("login_name")] = account;
    s.vars[str("type")] = str("pac");
    set_language(ctrl_read_registry(ctrl_settings::languages_web), s.vars[str("lang")], s.vars[str("langsel")]);
    arm_session_expiry(s, id, anonymous_session_seconds());
    increment_http_sessions(str("pac"));
    r.redirect_file(c_pac_link, id);
    return true;
}

// The columns a user may change on the user pages, by their switches.
bool user_may_change(str const& column)
{
    struct entry {
        char const* column;
        ctrl_settings::setting switch_setting;
    };
    static entry const table[] = {
        {"watch", ctrl_settings::usr_change_watch},
        {"sip_password", ctrl_settings::usr_change_sippass},
        {"web_password", ctrl_settings::usr_change_webpass},
        {"iac", ctrl_settings::usr_change_iac},
        {"cfnat", ctrl_settings::usr_change_cfnat},
        {"mb_enable", ctrl_settings::usr_change_mbe},
        {"mnom", ctrl_settings::usr_change_mnom},
        {"mea", ctrl_settings::usr_change_mea},
    };
    for (entry const& e : table)
        if (column == e.column)
            return ctrl_read_registry(e.switch_setting) != "false";
    return false;
}

bool basic_login(http_request& r, route_request& q)
{
    str authorization = header_field(q.header, "Authorization");
    if (authorization.empty())
        authorization = login_arg(q.arguments, "authorization");
    int user = 0, domain = 0;
    // Only an account's own credentials open its pages: the domain's
    // provisioning password proves no account.
    if (!r.get_authentication(q.request, authorization, user, domain) || user == 0) {
        if (!authorization.empty())
            return false; // on as a request without a session
        log_msg(log_group::tftp, 8, str("No Auth: Challenge the sender"));
        r.challenge(ctrl_read_registry(ctrl_settings::app_product));
        return true;
    }
    login_account a;
    find_account(str(), str(), -user, a);
    str const id = new_session_id();
    session& s = sessions[id];
    s.type = 2;
    s.vars[str("lang")] = a.lang;
    s.vars[str("id")] = str::sprintf("%d", str::arg_int(user));
    set_language(ctrl_read_registry(ctrl_settings::languages_web), s.vars[str("lang")], s.vars[str("langsel")]);
    r.session_link = sessions.find(id);
    str const url = q.path;
    s.vars[str("filename")] = url;
    s.vars[str("host")] = header_field(q.header, "Host");
    s.vars[str("scheme")] = str(r.secure ? "https://" : "http://");
    s.vars[str("user")] = str::sprintf("%d", str::arg_int(user));
    s.vars[str("ext")] = str::sprintf("%d", str::arg_int(a.ext));
    s.last_args = q.arguments;
    str const name = login_arg(q.arguments, "name");
    // Phones send no Origin or Referer; a browser that keeps the credentials
    // names the page that sent it.
    if (!name.empty() && user_may_change(name) && same_origin(q.header) && web_services.set_extension_parm)
        web_services.set_extension_parm(user, name, login_arg(q.arguments, "value"));
    r.get_file(q.path, str());
    sessions.erase(id);
    r.session_link = sessions.end();
    return true;
}

// The login form on a session that has not logged in. fresh: the session
// was made for this request, so the browser learns its id from the answer.
bool login_form(http_request& r, route_request& q, str const& visit_id, bool fresh)
{
    str current_id = visit_id;
    auto& args = q.arguments;
    str const password = login_arg(args, "login_password");
    str account = login_arg(args, "login_account");
    str const login_extension = login_arg(args, "login_extension");
    if (!login_extension.empty()) {
        // A number of the North American plan names the domain through its
        // alias "+1" and ten digits; the extension is then one of that domain.
        str digits;
        for (int i = 0; i < account.length(); i++)
            if (account[i] >= '0' && account[i] <= '9')
                digits += static_cast<char>(account[i]);
        int const alias = user_alias.search(user_alias_name, str("+1") + digits);
        int const owner = alias ? user_alias.get(alias, user_alias_user).value() : 0;
        login_account a;
        if (owner != 0 && users.get(owner, users_disabled) != "true" && find_account(str(), str(), -owner, a))
            account = login_extension + str("@") + a.canonical.get_rest(1, '@');
    }
    str const login_type = login_arg(args, "login_type");
    str const lang = login_arg(args, "lang");
    bool const attempt = !account.empty() || is_login_attempt(args);
    session& s = r.session_link->second;
    if (!login_arg(args, "login").empty()) {
        // The password is never kept: a page could show it again.
        s.vars[str("login_account")] = account;
        s.vars[str("error_password")] = str();
        s.vars[str("login_name")] = account;
    }
    s.vars[str("reg_prefix")] = str("reg_");
    s.vars[str("dom_prefix")] = str("dom_");
    s.vars[str("usr_prefix")] = str("usr_");

    int new_type = 4;
    str credential; // the stored secret the login cookie depends on
    std::map<str, str> vars;
    bool failed = false;
    // Held until the failure, if any, is counted.
    credential_check_place const place(r);
    if (attempt && !place.taken()) {
        refuse_credential_check(r);
        return true;
    }
    bool const administrator = (login_type == "auto" || login_type == "system") &&
        account == ctrl_read_registry(ctrl_settings::pw_user) && check_admin_password(password);
    // The check of the administrator's password gave the lock up: the
    // session may have gone meanwhile.
    r.session_link = sessions.find(current_id);
    if (r.session_link == sessions.end()) {
        // The form carries all the login needs: it goes on, on a new visit.
        log_msg(log_group::web, 5, str("Session expired during waiting"));
        current_id = create_anonymous_session(web_system_language(), r.connection.get_remote_adr().adr);
        r.session_link = sessions.find(current_id);
        fresh = true;
    }
    session& visitor = r.session_link->second;
    if (administrator) {
        new_type = 0;
        credential = ctrl_read_registry(ctrl_settings::pw_pass);
        vars[str("lang")] = lang.empty() ? web_system_language() : lang;
        vars[str("admin")] = str("true");
        int const only = web_services.single_domain ? web_services.single_domain() : 0;
        if (login_type == "auto" && only != 0) {
            vars[str("domain")] = str::sprintf("%d", str::arg_int(only));
            q.path = c_dom_link;
        } else
            q.path = c_reg_link;
        // The password drawn at the first start is still the one: the
        // administrator chooses his own before anything else.
        if (str::file_size(initial_password_file) > 0) {
            vars[str("first_password")] = str("true");
            q.path = str("reg_settings.htm");
        }
    } else if (attempt) {
        login_account a;
        if (!find_account(account, host_of(q.header), 0, a)) {
            failed = !account.empty();
        } else {
            bool may;
            str expected, admin;
            if (!a.extension) {
                expected = a.prov_pass;
                may = prov_login_allowed(account, expected) && !password.empty();
                admin = str("true");
            } else {
                expected = a.web_pass;
                may = !password.empty();
                admin = a.admin;
            }
            if (may && equal_in_constant_time(expected, password)) {
                credential = expected;
                str const acc = str::sprintf("%d", str::arg_int(a.account));
                visitor.vars[str("name")] = acc;
                visitor.vars[str("domain")] = str::sprintf("%d", str::arg_int(a.domain));
                visitor.vars[str("admin")] = admin;
                if ((login_type == "auto" || login_type == "domain") && admin == "true") {
                    new_type = 1;
                    vars[str("lang")] = lang.empty() ? a.domain_lang : lang;
                    q.path = c_dom_link;
                } else if (a.extension && (login_type == "auto" || login_type == "user" || login_type == "console")) {
                    new_type = login_type == "console" ? 3 : 2;
                    vars[str("id")] = acc;
                    vars[str("ext")] = str::sprintf("%d", str::arg_int(a.ext));
                    if (new_type == 3)
                        vars[str("user")] = acc;
                    vars[str("lang")] = lang.empty() ? a.lang : lang;
                    q.path = new_type == 2 ? c_usr_link : c_console_link;
                }
            } else
                failed = true;
        }
    }
    if (failed) {
        visitor.vars[str("wrong_password")] = str("true");
        log_msg(log_group::web, 3, str("Login attempt with wrong password"));
        failed_credential(r, account);
    }
    session& live = r.session_link->second;
    str const holder = new_type == 0 ? session_type_word(0) : live.vars[str("name")];
    str const peer = r.connection.get_remote_adr().adr;
    if (new_type == 4) {
        if (!account.empty() && attempt)
            live.vars[str("error_password")] = str("true");
        q.path = c_login_htm;
        if (fresh)
            r.page_headers += session_cookie_header(current_id, r.secure);
        r.get_file(c_login_htm, str());
        return true;
    }
    make_room_for_login(holder, peer);
    proved_credential(r, account);
    live.type = new_type;
    for (auto const& v : vars)
        live.vars[v.first] = v.second;
    set_language(ctrl_read_registry(ctrl_settings::languages_web), live.vars[str("lang")], live.vars[str("langsel")]);
    // A login gets an id that was never handed out before it.
    str const id = renew_session_id(r.session_link);
    arm_session_expiry(r.session_link->second, id, session_timeout_seconds());
    book_login(id, holder, peer);
    if (new_type == 0)
        send_syslog(str::sprintf("Administrator logged in from %s (session=%s)",
            str::arg_str(utils::readable_ip(r.connection.get_remote_adr().adr, false)),
            str::arg_str(session_log_name(id))));
    str cookie = id;
    if (login_arg(args, "login_cookie") == "true" && cookie_safe(account))
        cookie = login_cookie(id, account, new_type, credential);
    r.redirect_file(q.path, cookie);
    return true;
}

// The first party of a click-to-dial call: a user's own name or number
// only (empty: the canonical one); for an administrator any account of the
// domain. Empty when the source is not allowed.
str click_source(int role, login_account const& a, str const& src)
{
    str const own = web_services.alias_names ? web_services.alias_names(a.account) : str();
    if (src.empty())
        return own.get_field(0, ' ');
    if (role <= 1) {
        login_account other;
        return find_account(src.get_field(0, '@'), str(), a.domain, other) ? src.get_field(0, '@') : str();
    }
    for (int i = 0;; i++) {
        str const name = own.get_field(i, ' ');
        if (name.empty())
            return str();
        if (name == src)
            return src;
    }
}

// remote_call.htm and pac_remote_call.htm: the session's account, or the
// credentials of the account named by the argument "user".
void click_to_dial(http_request& r, route_request& q)
{
    str const dest = login_arg(q.arguments, "dest");
    // The session's cookie rides any link: a call on its account needs its
    // form token.
    if (r.session_link != sessions.end() && may_change_state(r, q.arguments)) {
        session& s = r.session_link->second;
        int const account = s.vars[str("id")].value();
        login_account a;
        if (s.type <= 3 && account != 0 && find_account(str(), str(), -account, a) && a.extension &&
            (s.type != 1 || s.vars[str("domain")].value() == a.domain)) {
            str const to = purify_telnumber_input(a.domain, dest);
            if (!to.empty()) {
                str const from = click_source(s.type, a, login_arg(q.arguments, "src"));
                if (from.empty()) {
                    r.error(str("403 Permission Denied"), str("The calling number is not yours"));
                    return;
                }
                str const call_id =
                    web_services.click2dial_start ? web_services.click2dial_start(a.account, from, to, true) : str();
                // The page names the call it started, or says none was.
                s.vars[str("call_id")] = call_id;
                r.get_file(q.path, str());
                return;
            }
        }
    }
    str const name = login_arg(q.arguments, "user");
    login_account a;
    bool const found = !name.empty() && name.contains_char('@') && find_account(name, str(), 0, a) && a.extension;
    str auth;
    str const authorization = header_field(q.header, "Authorization");
    if (!authorization.empty()) {
        auth = utils::decode64(authorization.get_field(1, ' '));
        str const given = auth.get_field(0, ':');
        int const only = web_services.single_domain ? web_services.single_domain() : 0;
        if (!given.contains_char('@') && only != 0 && given == name.get_field(0, '@'))
            auth = name + str(":") + auth.get_rest(1, ':');
    } else if (q.query_credentials || !q.query_arguments.count(str("auth")))
        auth = login_arg(q.arguments, "auth");
    if (found && !a.web_pass.empty() && equal_in_constant_time(auth, name + str(":") + a.web_pass)) {
        proved_credential(r, name);
        str const to = purify_telnumber_input(a.domain, dest);
        if (!to.empty()) {
            str const from = click_source(2, a, login_arg(q.arguments, "src"));
            if (from.empty()) {
                r.error(str("403 Permission Denied"), str("The calling number is not yours"));
                return;
            }
            if (web_services.click2dial_start)
                web_services.click2dial_start(a.account, from, to, login_arg(q.arguments, "connect") == "true");
            r.get_file(q.path, str());
            return;
        }
    }
    if (!auth.empty())
        failed_credential(r, name);
    // The realm names the domain as stored, never the text of the request.
    r.challenge(found ? a.canonical.get_rest(1, '@') : ctrl_read_registry(ctrl_settings::app_product));
}

bool is_download(str const& name)
{
    for (char const* d : {"message.wav", "playback.wav", "certificate.cert", "pbx.tar", "domain.tar", "performance.bmp",
             "calls.bmp", "registrations.bmp", "mos.bmp"})
        if (name == d)
            return true;
    return false;
}

bool is_page(str const& name)
{
    str const extension = name.get_field(1, '.');
    return extension == "htm" || extension == "html" || extension == "xml" || extension == "txt" ||
        name.rightstr(3) == ".js" || name.rightstr(4) == ".csv";
}

// What the role may open: the administrator's pages only for the
// administrator, the domain pages for domain administrators too.
bool page_allowed(int type, str const& path)
{
    str const prefix = path.get_field(0, '_');
    if (prefix == "reg")
        return type == 0;
    if (prefix == "dom")
        return type <= 1;
    return true;
}

} // namespace

str web_system_language()
{
    str const l = web_services.system_language ? web_services.system_language() : str();
    return l.empty() ? lang_en : l;
}

namespace {

// Credential checks under way, by source address; an entry goes with its
// last check. Under ctrl_run_mutex.
std::map<str, int> checks_under_way;

} // namespace

credential_check_place::credential_check_place(http_request const& r)
    : source(utils::own_copy(r.connection.get_remote_adr().adr))
{
    int const left = web_services.authentication_failures_left
        ? web_services.authentication_failures_left(rtimestamp::now_quick(), source)
        : INT_MAX;
    auto const found = checks_under_way.find(source);
    int const running = found == checks_under_way.end() ? 0 : found->second;
    if (running >= left)
        return;
    checks_under_way[source] = running + 1;
    held = true;
}

credential_check_place::~credential_check_place()
{
    if (!held)
        return;
    auto const found = checks_under_way.find(source);
    if (found != checks_under_way.end() && --found->second <= 0)
        checks_under_way.erase(found);
}

void refuse_credential_check(http_request& r)
{
    log_msg(log_group::web, 4,
        str::sprintf("Login of %s refused unchecked: its failures are used up",
            str::arg_str(utils::readable_ip(r.connection.get_remote_adr().adr, false))));
    r.error(str("403 Forbidden"), str("Refused: too many failed logins from this address"));
    // The source is black-listed, or about to be: what it piped behind this
    // attempt is not read.
    r.close_after_reply = true;
}

void failed_credential(http_request& r, str const& user, char const* protocol)
{
    web_authentication_result(r.connection.get_remote_adr().adr, false, user, protocol);
    r.pause_answers(ctrl_read_number(ctrl_settings::web_failure_pause, 5000));
}

int password_min_length()
{
    str const policy = ctrl_read_registry(ctrl_settings::password_policy).tolower();
    return policy == "weak" || policy == "none" || policy == "off" ? 1 : 6;
}

str password_rule_words(str const& page, str const& language, int min_length, bool not_login)
{
    auto text = [&](char const* item) { return lang_dict2(page, str(item), language); };
    str words = text("password_rule_at_least") + str::sprintf(" %d ", str::arg_int(min_length)) +
        text("password_rule_characters");
    if (not_login)
        words += str(" ") + text("password_rule_not_login");
    return get_html_text(words);
}

void proved_credential(http_request& r, str const& user, char const* protocol)
{
    web_authentication_result(r.connection.get_remote_adr().adr, true, user, protocol);
}

void init_web_login()
{
    str secret = str::read_file(cookie_secret_file, true);
    if (secret.length() != 32) {
        secret = utils::generate_randbin(32);
        if (!write_private_file(cookie_secret_file, secret))
            fprintf(stderr, "Cannot write %s\n", text(cookie_secret_file).c_str());
    }
    cookie_secret = secret;
    str const revoked = str::read_file(revoked_logins_file, true);
    long long const now = static_cast<long long>(time(nullptr));
    for (int i = 0;; i++) {
        str const line = revoked.get_line(i);
        if (line.empty())
            break;
        str const expiry = line.get_field(1, ' ');
        if (line.get_field(0, ' ').length() == 20 && expiry.is_number() && expiry.value() > now)
            revoked_logins[line.get_field(0, ' ')] = expiry.value();
    }
    check_admin_password_file();
}

void check_admin_password_file()
{
    str const stored = ctrl_read_registry(ctrl_settings::pw_pass);
    if (stored.empty()) {
        str const password = utils::generate_randpat(16);
        ctrl_write_registry(ctrl_settings::pw_pass, password_hash(password), true);
        if (write_private_file(initial_password_file, password + str("\n")))
            fprintf(stderr, "The administrator password is in the file %s\n", text(initial_password_file).c_str());
        else
            fprintf(stderr, "Cannot write %s\n", text(initial_password_file).c_str());
        return;
    }
    // A password set since the first start makes the file's one obsolete.
    str const drawn = str::read_file(initial_password_file, true).strip(str(" \r\n"));
    bool outdated;
    if (!drawn.empty() && !password_verify(stored, drawn, outdated))
        ::unlink(text(initial_password_file).c_str());
}

bool check_admin_password(str const& password)
{
    bool outdated;
    str const stored = ctrl_read_registry(ctrl_settings::pw_pass);
    if (stored.empty() || password.empty())
        return false;
    // The hash costs a good part of a second: a guesser must not hold the
    // whole call-control half up with it.
    ctrl_run_mutex.unlock();
    bool const right = password_verify(stored, password, outdated);
    ctrl_run_mutex.lock();
    if (!right)
        return false;
    if (outdated)
        ctrl_write_registry(ctrl_settings::pw_pass, password_hash(password), true);
    return true;
}

void set_admin_password(str const& password)
{
    ctrl_write_registry(ctrl_settings::pw_pass, password_hash(password), true);
    ::unlink(text(initial_password_file).c_str());
}

str login_cookie_mac(str const& id, str const& login, str const& type_word, str const& expiry, str const& credential)
{
    str data = id;
    for (str const* p : {&login, &type_word, &expiry, &credential}) {
        data += '\n';
        data += *p;
    }
    return str::sprintf("%h", str::arg_str(hmac_sha256(cookie_secret, data)));
}

void end_remembered_login(http_request& r, str const& header)
{
    str const value = http_request::session_cookie(header);
    str const id = value.get_field(0, ' '), expiry = value.get_field(3, ' ');
    if (value.get_field(1, ' ').empty())
        return; // a bare session id: nothing remembered
    long long const now = static_cast<long long>(time(nullptr));
    if (id.length() == 20 && expiry.is_number() && expiry.value() > now) {
        std::erase_if(revoked_logins, [now](auto const& e) { return e.second <= now; });
        while (revoked_logins.size() >= most_revoked_logins) {
            auto first = revoked_logins.begin();
            for (auto i = revoked_logins.begin(); i != revoked_logins.end(); ++i)
                if (i->second < first->second)
                    first = i;
            revoked_logins.erase(first);
        }
        revoked_logins[id] = expiry.value();
        save_revoked_logins();
    }
    r.page_headers += session_cookie_header(id, r.secure);
}

str session_type_word(int type)
{
    switch (type) {
    case 0:
        return str("administrator");
    case 1:
        return str("domain");
    case 2:
        return str("user");
    case 3:
        return str("console");
    default:
        return str();
    }
}

bool http_request::check_root_permission() const { return has_root_permission(); }

bool http_request::has_root_permission() const
{
    return session_link != sessions.end() && session_link->second.type == 0;
}

bool http_request::has_domain_permission() const
{
    return session_link != sessions.end() && session_link->second.type <= 1;
}

bool http_request::check_account_permission() const
{
    return has_root_permission() ||
        (has_domain_permission() && ctrl_read_registry(ctrl_settings::ac_dom_admin) != "false");
}

bool http_request::check_dialplan_permission() const
{
    return has_root_permission() ||
        (has_domain_permission() && ctrl_read_registry(ctrl_settings::dp_dom_admin) != "false");
}

bool http_request::check_trunk_permission() const
{
    return has_root_permission() ||
        (has_domain_permission() && ctrl_read_registry(ctrl_settings::trunk_dom_admin) != "false");
}

bool http_request::get_authentication(str const& request, str const& authorization, int& user, int& domain)
{
    // The engine names a client only after its chain verified against the
    // installed authorities and it signed the handshake.
    if (secure && web_services.find_mac_account) {
        str const name = engine().get_client_info();
        login_account a;
        if (!name.empty() && web_services.find_mac_account(name.toupper(), a)) {
            user = a.account;
            domain = a.domain;
            log_msg(log_group::tls, 7,
                str::sprintf("User %s authenticated by client certificate", str::arg_str(a.canonical)));
            return true;
        }
    }
    str const credentials = utils::decode64(authorization.get_field(1, ' '));
    int const colon = credentials.find(str(":"));
    str const name = colon < 0 ? credentials : credentials.leftstr(colon);
    str const password = colon < 0 ? str() : credentials.substr(colon + 1);
    int const semi = name.find(str(";"));
    str const userpart = semi < 0 ? name : name.leftstr(semi);
    str const parameters = semi < 0 ? str() : name.substr(semi + 1);
    str domain_text;
    for (int i = 0;; i++) {
        str const element = parameters.get_field(i, ';').strip(str::lws);
        if (element.empty())
            break;
        if (element.get_field(0, '=').strip(str::lws).icmp("domain"))
            domain_text = element.substr(element.find(str("=")) + 1).strip(str::lws).strip('"');
    }
    int const at = userpart.find(str("@"));
    str const uname = at < 0 ? userpart : userpart.leftstr(at);
    if (domain_text.empty() && at >= 0)
        domain_text = userpart.substr(at + 1);
    if (domain_text.empty())
        domain_text = utils::get_header(request).get_record_content(str("Host"), ':', str::lws).get_field(0, ':');
    int const d = web_services.find_domain ? web_services.find_domain(domain_text) : 0;
    login_account a;
    bool const found = d != 0 && !uname.empty() && find_account(uname, str(), d, a);
    if (found && !password.empty()) {
        bool const own = a.extension && !a.web_pass.empty() && equal_in_constant_time(a.web_pass, password);
        // The domain's provisioning password is its administrator's secret
        // for phone downloads: it proves the domain, never an account, so no
        // page, setting or session of an account opens with it.
        bool const domain_secret = !own && !a.prov_pass.empty() && a.prov_pass != default_domain_password &&
            equal_in_constant_time(a.prov_pass, password);
        if (own || domain_secret) {
            user = own ? a.account : 0;
            domain = a.domain;
            proved_credential(*this, userpart);
            return true;
        }
    }
    if (!authorization.empty())
        failed_credential(*this, userpart);
    return false;
}

bool route_session_paths(http_request& r, route_request& q)
{
    str const cookie_id = http_request::cookie_session_id(q.header);
    r.session_link = cookie_id.empty() ? sessions.end() : sessions.find(cookie_id);
    if (r.session_link == sessions.end() && !cookie_id.empty())
        restore_from_cookie(r, q);
    if (q.path == "remote_call.htm" || q.path == "pac_remote_call.htm") {
        click_to_dial(r, q);
        r.session_link = sessions.end();
        return true;
    }
    if (q.path == "pac_login.htm")
        return pac_login(r, q);
    if (r.session_link == sessions.end() && login_arg(q.arguments, "auth").tolower() == "basic" && basic_login(r, q))
        return true;
    if (r.session_link == sessions.end()) {
        // Files that are no pages need no session.
        if (q.method == "GET" && !is_page(q.path) && !q.path.empty())
            return false;
        str const id = create_anonymous_session(web_system_language(), r.connection.get_remote_adr().adr);
        // A login posted without a live session (its visit ended before
        // the login came, or a flood of visitors took its place): the form
        // carries all a login needs, so it is taken on the new session.
        // Another site cannot post it: the router refuses a POST that names
        // another origin.
        if (q.method == "POST" && is_login_attempt(q.arguments)) {
            r.session_link = sessions.find(id);
            return login_form(r, q, id, true);
        }
        // A cookie of a session that is gone, sent for a page: the login
        // page says why it is shown instead.
        if (!cookie_id.empty() && q.path != c_login_htm)
            sessions[id].vars[str("expired")] = str("true");
        r.redirect_file(c_login_htm, id);
        r.session_link = sessions.end();
        return true;
    }
    str const id = r.session_link->first;
    session& s = r.session_link->second;
    s.last_file = q.path;
    if (q.path == c_login_htm) {
        reset_to_anonymous(s);
        forget_login(id);
    } else if (route_downloads(r, q)) {
        r.session_link = sessions.end();
        return true;
    } else if (s.type != 4 && is_download(q.path)) {
        // Not this session's to have: said plainly rather than by a page
        // of the same name that does not exist.
        r.error(str("403 Permission Denied"), str("Please log in with the appropriate permissions"));
        return true;
    }
    if (s.type == 4) {
        if (!is_page(q.path))
            return false;
        return login_form(r, q, id, false);
    }
    if (!page_allowed(s.type, q.path)) {
        r.error(str("403 Permission Denied"), str("Please log in with the appropriate permissions"));
        return true;
    }
    // Carry-over of the list state, then the expiry starts again.
    bool const domains = r.has_domain_permission();
    for (char const* name : {"delalias", "skip", "button", "registered", "view_type"})
        if (domains)
            copy_variable_to_session(q.arguments, s.vars, str(name));
    copy_variable_to_session(q.arguments, s.vars, str("adrbook"));
    arm_session_expiry(s, id, session_timeout_seconds());
    s.vars[str("filename")] = q.path;
    s.vars[str("host")] = header_field(q.header, "Host");
    s.vars[str("scheme")] = str(r.secure ? "https://" : "http://");
    s.last_args = q.arguments;
    s.last_args.erase(str("login_password"));
    if (q.method == "POST") {
        r.post_redirect_get = true;
        str const content_type = header_field(q.header, "Content-Type");
        if (content_type.get_field(0, ';').strip(str::lws).tolower() == "multipart/form-data") {
            str const boundary =
                get_list_element(content_type.get_rest(1, ';').strip(str::lws), str("boundary"), ';');
            r.post_form_data(q.path, utils::get_body(q.request), boundary);
        } else {
            r.post_file(q.path, q.arguments);
        }
    } else if (q.arguments.empty()) {
        r.get_file(q.path, get_modified_since(q.header));
    } else {
        r.post_file(q.path, q.arguments);
    }
    return true;
}
