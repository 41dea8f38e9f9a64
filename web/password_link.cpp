#include "web/password_link.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "db/tables.h"
#include "foundation/mutex.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "runtime/bindings.h"
#include "security/auth.h"
#include "web/dict.h"
#include "web/http.h"
#include "web/login.h"
#include "web/text_utils.h"
#include "web/web_hooks.h"

str const password_links_file("password_links.txt");
str const password_link_path("set_password");

namespace {

struct pwlink_entry {
    str hash; // of the token, in hex
    int account = 0;
    long long expiry = 0; // seconds since 1970
    // The account's name when the link was made: a row id a deleted account
    // left may be taken by a new one, which the link must not reach.
    str owner;
};

// Its own lock: mails are made on the web's threads and the SIP half's.
mutex pwlink_mutex("password_links_mutex");
std::vector<pwlink_entry> pwlink_entries;
bool pwlink_loaded = false;

long long pwlink_now() { return static_cast<long long>(time(nullptr)); }

str pwlink_hash(str const& token) { return str::sprintf("%h", str::arg_str(auth_sha256(token))); }

void pwlink_load()
{
    if (pwlink_loaded)
        return;
    pwlink_loaded = true;
    str const text = str::read_file(password_links_file, true);
    for (int i = 0;; i++) {
        str const line = text.get_line(i);
        if (line.empty())
            break;
        pwlink_entry e;
        e.hash = line.get_field(0, ' ');
        e.account = line.get_field(1, ' ').value();
        str expiry = line.get_field(2, ' ');
        e.expiry = std::strtoll(expiry.c_str(), nullptr, 10);
        e.owner = line.get_field(3, ' ');
        if (e.hash.length() == 64 && e.account > 0 && e.expiry > 0 && !e.owner.empty())
            pwlink_entries.push_back(e);
    }
}

// Expired links go with every change.
void pwlink_save()
{
    long long const now = pwlink_now();
    str text;
    std::vector<pwlink_entry> kept;
    for (pwlink_entry const& e : pwlink_entries) {
        if (e.expiry <= now)
            continue;
        kept.push_back(e);
        text += str::sprintf("%s %d %S %s\n", str::arg_str(e.hash), str::arg_int(e.account),
            str::arg_cstr(std::to_string(e.expiry).c_str()), str::arg_str(e.owner));
    }
    pwlink_entries.swap(kept);
    if (text.empty())
        str::remove_file(password_links_file, true);
    else if (!text.write_file(password_links_file))
        log_msg(log_group::web, 2, str::sprintf("Cannot write %s", str::arg_str(password_links_file)));
}

// Under pwlink_mutex: the account's links end.
void pwlink_forget(int account)
{
    std::vector<pwlink_entry> others;
    for (pwlink_entry const& e : pwlink_entries)
        if (e.account != account)
            others.push_back(e);
    pwlink_entries.swap(others);
}

// The entry of a live token, null for none.
pwlink_entry const* pwlink_find(str const& token)
{
    if (token.length() != 32)
        return nullptr;
    str const hash = pwlink_hash(token);
    long long const now = pwlink_now();
    for (pwlink_entry const& e : pwlink_entries)
        if (e.expiry > now && e.hash == hash)
            return &e;
    return nullptr;
}

// The account's name as logs and links know it; empty for no extension.
str pwlink_owner(int account, login_account& a)
{
    if (account <= 0 || !web_services.find_login_account ||
        !web_services.find_login_account(str(), str(), -account, a) || !a.extension)
        return str();
    return a.canonical.empty() ? str::sprintf("#%d", str::arg_int(account)) : a.canonical;
}

str pwlink_argument(std::map<str, str> const& arguments, char const* name)
{
    auto const i = arguments.find(str(name));
    return i == arguments.end() ? str() : i->second;
}

// The page in the login page's style: the form, or a line of what happened.
void pwlink_page(http_request& r, str const& language, char const* title_item, char const* text_item,
    str const& token, bool form)
{
    auto text = [&](char const* item) {
        return get_field_text(lang_dict2(password_link_path, str(item), language));
    };
    str body("<!DOCTYPE html>\r\n<html lang=\"");
    body += get_field_text(language);
    body += "\">\r\n<head>\r\n<meta charset=\"utf-8\">\r\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\r\n"
            "<meta name=\"referrer\" content=\"no-referrer\">\r\n<title>";
    body += text(title_item);
    body += "</title>\r\n<link rel=\"stylesheet\" href=\"/style.css\">\r\n</head>\r\n"
            "<body class=\"login\">\r\n<main class=\"card\">\r\n<h1>";
    body += text(title_item);
    body += "</h1>\r\n<p>";
    body += text(text_item);
    body += "</p>\r\n";
    if (form) {
        body += "<form method=\"post\" action=\"/";
        body += password_link_path;
        body += "\">\r\n<input type=\"hidden\" name=\"t\" value=\"";
        body += get_field_text(token);
        body += "\">\r\n<p><label>";
        body += text("new_password");
        body += "<br><input type=\"password\" name=\"pass1\" autocomplete=\"new-password\" required></label></p>\r\n"
                "<p><label>";
        body += text("repeat_password");
        body += "<br><input type=\"password\" name=\"pass2\" autocomplete=\"new-password\" required></label></p>\r\n"
                "<p class=\"hint\" id=\"password_rule\">";
        body += password_rule_words(password_link_path, language, password_min_length(), false);
        body += "</p>\r\n<p><input class=\"cSubmit\" type=\"submit\" value=\"";
        body += text("save");
        body += "\"></p>\r\n</form>\r\n";
    } else {
        body += "<p><a class=\"cSubmit\" href=\"/\">";
        body += text("to_login");
        body += "</a></p>\r\n";
    }
    body += "</main>\r\n</body>\r\n</html>\r\n";
    r.send_file(body, str("text/html; charset=utf-8"), str(), true);
}

} // namespace

str new_password_link(int account)
{
    str const token = utils::generate_randpat(32);
    login_account a;
    str const owner = pwlink_owner(account, a);
    if (owner.empty())
        return token; // leads nowhere: no extension to set
    mutex_lock lock(pwlink_mutex);
    pwlink_load();
    pwlink_forget(account);
    pwlink_entries.push_back(pwlink_entry {pwlink_hash(token), account, pwlink_now() + password_link_seconds, owner});
    pwlink_save();
    return token;
}

str password_link_address(str const& token)
{
    str root = click_root();
    if (!root.empty() && root[root.length() - 1] != '/')
        root += '/';
    return root + password_link_path + str("?t=") + token;
}

void serve_password_link(http_request& r, str const& method, std::map<str, str> const& arguments)
{
    str const token = pwlink_argument(arguments, "t");
    int account = 0;
    str owner;
    {
        mutex_lock lock(pwlink_mutex);
        pwlink_load();
        if (pwlink_entry const* e = pwlink_find(token)) {
            account = e->account;
            owner = e->owner;
        }
    }
    login_account a;
    bool const known = account != 0 && pwlink_owner(account, a) == owner;
    str const language = known && !a.lang.empty() ? a.lang : web_system_language();
    if (!known) {
        // A guessed link is a guessed password.
        if (!token.empty())
            failed_credential(r, str("password link"));
        pwlink_page(r, language, "title", "link_invalid", str(), false);
        return;
    }
    if (method != "POST") {
        pwlink_page(r, language, "title", "choose", token, true);
        return;
    }
    str const pass1 = pwlink_argument(arguments, "pass1");
    if (pass1.length() < password_min_length() || pass1 != pwlink_argument(arguments, "pass2")) {
        pwlink_page(r, language, "title", "mismatch", token, true);
        return;
    }
    if (!web_services.set_extension_parm) {
        pwlink_page(r, language, "title", "link_invalid", str(), false);
        return;
    }
    web_services.set_extension_parm(account, extensions_web_password, pass1);
    {
        mutex_lock lock(pwlink_mutex);
        pwlink_forget(account);
        pwlink_save();
    }
    log_msg(log_group::web, 5, str::sprintf("Web password of %s set by its link", str::arg_str(a.canonical)));
    pwlink_page(r, language, "title", "done", str(), false);
}
