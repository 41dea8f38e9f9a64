#pragma once
// The five sessions the administration tests act with, logged in through
// the real login form: the system administrator, two domain administrators
// (of localhost and of other.test), a user and a console user.

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/web_client.h"

namespace webadmin_test {

// One session to log in: its role's name, the account and password typed,
// and the login type ("system", "domain", "user", "console").
struct web_role {
    char const* name;
    std::string account, password;
    char const* type;
};

// Session ids by role name; an id that is not 20 characters long is a login
// that failed.
inline std::map<std::string, std::string> log_in(test_support::daemon_process& d, std::vector<web_role> const& roles)
{
    // A login's answer waits a second on purpose: all at once.
    std::vector<std::string> ids(roles.size());
    std::vector<std::thread> logins;
    for (size_t i = 0; i < roles.size(); i++)
        logins.emplace_back([&, i] {
            ids[i] = test_support::http_session(d.http_port, roles[i].account, roles[i].password, roles[i].type);
        });
    for (std::thread& t : logins)
        t.join();
    std::map<std::string, std::string> cookie;
    for (size_t i = 0; i < roles.size(); i++)
        cookie[roles[i].name] = ids[i];
    return cookie;
}

// Session ids by role ("admin", "dom1", "dom2", "user", "console").
inline std::map<std::string, std::string> log_in_roles(test_support::daemon_process& d)
{
    return log_in(d,
        {{"admin", "admin", test_support::initial_admin_password(d), "system"}, {"dom1", "41", "pw-41", "domain"},
            {"dom2", "43@other.test", "pw-43", "domain"}, {"user", "42", "pw-42", "user"},
            {"console", "42", "pw-42", "console"}});
}

// The page each role may open; the actions are the same on any page.
inline std::string page_of(std::string const& role)
{
    if (role == "admin")
        return "/reg_index.htm";
    if (role == "dom1" || role == "dom2")
        return "/dom_index.htm";
    return role == "user" ? "/usr_index.htm" : "/usr_monitor.htm";
}

} // namespace webadmin_test
