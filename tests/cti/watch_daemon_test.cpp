// Watching accounts and pressing keys against the running daemon, as phones
// do it: dialog, presence and list subscriptions and their documents across
// a call, key-press MESSAGEs of a registered phone and forged ones, and a
// key grid saved through the user's web form.
#include <sys/socket.h>

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/digest.h"
#include "tests/support/sip_peer.h"
#include "tests/support/tools.h"
#include "tests/support/web_client.h"

namespace {

using namespace std::chrono_literals;
using test_support::daemon_process;
using test_support::sip_peer;
using test_support::sip_text;

using columns = std::vector<std::pair<std::string, std::string>>;

class Watching : public ::testing::Test {
protected:
    daemon_process d;
    daemon_process::options o;

    void SetUp() override
    {
        o.settings["blacklist_attempts"] = "1000";
        // 41 and 43 are phones without passwords; 42 has one.
        o.settings["allow_empty_passwords"] = "true";
        o.rows = {
            {"domains", 1,
                {{"name", "localhost"}, {"code_seize", "*602"}, {"code_unseize", "*603"}, {"code_dnde", "*78"},
                    {"code_dndd", "*79"}, {"code_cfae", "*71"}, {"code_cfad", "*72"}}},
            {"domain_alias", 1, {{"domain", "1"}, {"name", "localhost"}}},
            {"button_lists", 1, {{"name", "desk"}, {"domain", "1"}}},
            {"buttons", 1, {{"profile", "1"}, {"number", "1"}, {"type", "shared"}, {"user", "4"}, {"parameter", "line1"}}},
            {"buttons", 2, {{"profile", "1"}, {"number", "2"}, {"type", "dnd"}, {"user", "0"}}},
            {"buttons", 3, {{"profile", "1"}, {"number", "3"}, {"type", "redirect"}, {"user", "0"}, {"parameter", "300"}}},
            {"users", 4, {{"alias", "4"}, {"domain", "1"}, {"type", "colines"}, {"id", "1"}}},
            {"user_alias", 4, {{"user", "4"}, {"domain", "1"}, {"name", "line1"}, {"display", "line1"}}},
            {"domains", 2, {{"name", "other.example"}}},
            {"domain_alias", 2, {{"domain", "2"}, {"name", "other.example"}}},
            {"button_lists", 2, {{"name", "theirs"}, {"domain", "2"}}},
            {"buttons", 4, {{"profile", "2"}, {"number", "1"}, {"type", "blf"}, {"parameter", "41"}}},
            {"trunks", 1, {{"name", "gateway"}, {"domain", "1"}, {"type", "gateway"}}},
            {"colines", 1, {{"trunk", "1"}, {"type", "o"}}},
        };
        std::vector<columns> const ext = {
            {{"password", ""}, {"first_name", "Ann"}, {"web_pass", "pw-41-admin"}, {"admin", "true"}},
            {{"password", "pw42-secret"}, {"web_pass", "pw-42-user"}, {"profile", "1"}, {"dnd", "false"},
                {"buddies", "41 43"}, {"presence", "41"}},
            {{"password", ""}},
        };
        for (size_t i = 0; i < ext.size(); i++) {
            std::string const id = std::to_string(i + 1), name = std::to_string(41 + i);
            o.rows.push_back({"users", int(i) + 1, {{"alias", id}, {"domain", "1"}, {"type", "extensions"}, {"id", id}}});
            o.rows.push_back({"user_alias", int(i) + 1, {{"user", id}, {"domain", "1"}, {"name", name}, {"display", name}}});
            o.rows.push_back({"extensions", int(i) + 1, ext[i]});
        }
        ASSERT_TRUE(d.prepare()) << d.error;
        ASSERT_TRUE(d.start(o)) << d.error;
    }

    // A request of 42 from the peer in the peer's current call; with
    // credentials it answers one challenge (401 or 407). The final answer.
    std::optional<sip_text> ask(sip_peer& phone, std::string const& method, std::string const& target,
        std::string const& extra, std::string const& body = "", bool credentials = true)
    {
        std::string header, value;
        for (int cseq = 1; cseq <= 2; cseq++) {
            std::string const uri = "sip:" + target + "@localhost";
            std::string m = method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
                "Max-Forwards: 70\r\nFrom: <sip:42@localhost>;tag={tag}\r\nTo: <" + uri + ">\r\n"
                "Call-ID: {call-id}\r\nCSeq: " + std::to_string(cseq) + " " + method +
                "\r\nContact: <sip:42@{host}>\r\n" + extra;
            if (!header.empty())
                m += header + ": " + value + "\r\n";
            if (!phone.send(m + "Content-Length: {content-length}\r\n\r\n" + body))
                return std::nullopt;
            auto r = phone.expect([&](sip_text const& t) {
                return t.is_response() && t.status() >= 200 && t.header("CSeq") == std::to_string(cseq) + " " + method;
            });
            if (!r || !credentials || (r->status() != 401 && r->status() != 407))
                return r;
            std::string const challenge = r->header(r->status() == 401 ? "WWW-Authenticate" : "Proxy-Authenticate");
            header = r->status() == 401 ? "Authorization" : "Proxy-Authorization";
            value = test_support::digest_credentials("42", "pw42-secret", test_support::digest_param(challenge, "realm"),
                test_support::digest_param(challenge, "nonce"), uri, method);
        }
        return std::nullopt;
    }
    // The next request of the method, answered 200.
    static std::optional<sip_text> next(sip_peer& phone, std::string const& method, std::chrono::milliseconds wait = 10000ms)
    {
        auto r = phone.expect([&](sip_text const& t) { return t.method() == method; }, wait);
        if (r)
            phone.send(test_support::answer(*r, "200 OK", "peer42"));
        return r;
    }
    static int version(std::string const& body)
    {
        std::smatch m;
        return std::regex_search(body, m, std::regex("<dialog-info [^>]*version=\"([0-9]+)\"")) ? std::stoi(m[1]) : -1;
    }
    // 42's phone at 127.0.0.2, registered to take key descriptions: the
    // keys it gets first.
    std::optional<sip_text> register_keys_phone(sip_peer& phone)
    {
        phone.source = "127.0.0.2";
        if (!phone.open(sip_peer::udp, AF_INET, d.sip_udp_port))
            return std::nullopt;
        auto ok = ask(phone, "REGISTER", "42", "Supported: path, buttons\r\nExpires: 600\r\n");
        if (!ok || ok->status() != 200)
            return std::nullopt;
        return next(phone, "MESSAGE");
    }
    std::optional<sip_text> press(sip_peer& phone, std::string const& number, bool credentials = true)
    {
        phone.new_call();
        return ask(phone, "MESSAGE", number, "Content-Type: application/x-buttons\r\n", "k=1\r\n", credentials);
    }
};

TEST_F(Watching, DialogPresenceAndListSubscriptions)
{
    sip_peer watcher;
    watcher.source = "127.0.0.2";
    ASSERT_TRUE(watcher.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << watcher.error;
    auto ok = ask(watcher, "SUBSCRIBE", "41", "Event: dialog\r\nExpires: 600\r\n");
    ASSERT_TRUE(ok) << watcher.error << d.output();
    ASSERT_EQ(ok->status(), 200) << ok->raw;
    auto first = next(watcher, "NOTIFY");
    ASSERT_TRUE(first) << d.output();
    EXPECT_EQ(first->header("Content-Type"), "application/dialog-info+xml");
    EXPECT_EQ(first->body,
        "<?xml version=\"1.0\"?>\r\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"1\" "
        "state=\"full\" entity=\"sip:41@localhost\"></dialog-info>\r\n");

    watcher.new_call();
    ok = ask(watcher, "SUBSCRIBE", "41", "Event: presence\r\nExpires: 600\r\n");
    ASSERT_TRUE(ok && ok->status() == 200) << d.output();
    auto pidf = next(watcher, "NOTIFY");
    ASSERT_TRUE(pidf) << d.output();
    EXPECT_EQ(pidf->header("Content-Type"), "application/pidf+xml");
    EXPECT_NE(pidf->body.find("entity='sip:41@localhost'><tuple id='1'><status><basic>open</basic>"), std::string::npos)
        << pidf->body;

    watcher.new_call();
    ok = ask(watcher, "SUBSCRIBE", "42", "Event: dialog\r\nSupported: eventlist\r\nExpires: 600\r\n");
    ASSERT_TRUE(ok && ok->status() == 200) << d.output();
    auto list = next(watcher, "NOTIFY");
    ASSERT_TRUE(list) << d.output();
    EXPECT_EQ(list->header("Content-Type"), "multipart/related;boundary=break;type=\"application/dialog-info+xml\"");
    size_t const ann = list->body.find("version=\"1\" state=\"full\" entity=\"sip:41@localhost\"><dialog><local>"
                                       "<identity display=\"41 (Ann)\">");
    size_t const cy = list->body.find("version=\"2\" state=\"full\" entity=\"sip:43@localhost\"");
    EXPECT_TRUE(ann < cy && cy != std::string::npos) << list->body;

    // 43 calls 41, whose phone rings and then refuses: every dialog document
    // takes the next version of its subscription, and one shows the ringing.
    sip_peer callee, caller;
    callee.source = "127.0.0.3";
    caller.source = "127.0.0.4";
    ASSERT_TRUE(callee.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << callee.error;
    callee.send(test_support::register_request("41"));
    ASSERT_TRUE(callee.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}})) << callee.error;
    ASSERT_TRUE(caller.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << caller.error;
    caller.send(test_support::pcmu_invite("43", "41"));
    auto rung = callee.expect("INVITE ");
    ASSERT_TRUE(rung) << callee.error << d.output();
    callee.send(test_support::answer(*rung, "180 Ringing", "callee41", "", "41"));

    std::map<std::string, int> last = {{"dialog", 1}, {"list", 2}};
    bool early = false, presence_note = false;
    auto watch = [&](auto done) {
        while (!done()) {
            auto n = next(watcher, "NOTIFY", 5000ms);
            if (!n)
                return false;
            if (n->header("Event") == "presence") {
                presence_note |= n->body.find("<dm:note>43") != std::string::npos;
                continue;
            }
            std::string const which = n->header("Call-ID") == first->header("Call-ID") ? "dialog" : "list";
            EXPECT_EQ(version(n->body), last[which] + 1) << n->body;
            last[which] = version(n->body);
            if (n->body.find("<state>early</state>") != std::string::npos && which == "dialog")
                early = true;
        }
        return true;
    };
    ASSERT_TRUE(watch([&] { return early && presence_note && last["list"] > 2; })) << d.output();
    callee.send(test_support::answer(*rung, "486 Busy Here", "callee41", "", "41"));
    // The call is over: the last document of both has no dialog left.
    std::optional<sip_text> end;
    while (auto n = next(watcher, "NOTIFY", 3000ms)) {
        if (n->header("Event") == "dialog" && n->header("Call-ID") == first->header("Call-ID")) {
            EXPECT_EQ(version(n->body), last["dialog"] + 1);
            last["dialog"] = version(n->body);
            end = n;
        }
        if (end && end->body.find("<dialog ") == std::string::npos)
            break;
    }
    ASSERT_TRUE(end) << d.output();
    EXPECT_EQ(end->body.find("<dialog "), std::string::npos) << end->body;
}

TEST_F(Watching, KeyPressesOfTheRegisteredPhoneOnly)
{
    sip_peer phone;
    auto keys = register_keys_phone(phone);
    ASSERT_TRUE(keys) << d.output();
    EXPECT_EQ(keys->body,
        "k=1\r\nn=*602line1\r\na=seize\r\nl=(line1)\r\n\r\n"
        "k=2\r\nn=*78\r\na=message\r\nl=DND\r\n\r\n"
        "k=3\r\nn=*71300\r\na=message\r\nl=Redirect\r\n\r\n");

    // Forged presses first: with 42's credentials from another source, and
    // from the registered flow without credentials. Neither changes a key.
    sip_peer other;
    other.source = "127.0.0.5";
    ASSERT_TRUE(other.open(sip_peer::udp, AF_INET, d.sip_udp_port)) << other.error;
    auto forged = press(other, "*78");
    ASSERT_TRUE(forged) << d.output();
    auto spoofed = press(phone, "*78", false);
    ASSERT_TRUE(spoofed) << d.output();
    EXPECT_NE(spoofed->status(), 200) << spoofed->raw;

    struct step {
        char const* number;
        char const* key;
    } const steps[] = {
        {"*602line1", "k=1\r\nc=on\r\nn=*603line1\r\na=release\r\nl=(line1)\r\n\r\n"},
        {"*603line1", "k=1\r\nn=*602line1\r\na=seize\r\nl=(line1)\r\n\r\n"},
        {"*78", "k=2\r\nc=on\r\nn=*79\r\na=message\r\nl=DND\r\n\r\n"},
        {"*79", "k=2\r\nn=*78\r\na=message\r\nl=DND\r\n\r\n"},
        {"*71300", "k=3\r\nc=on\r\nn=*72\r\na=message\r\nl=Redirect\r\n\r\n"},
    };
    std::string const cookie = test_support::http_session(d.http_port, "42", "pw-42-user", "user");
    ASSERT_NE(cookie, "-");
    std::string heard;
    for (step const& s : steps) {
        SCOPED_TRACE(s.number);
        auto r = press(phone, s.number);
        ASSERT_TRUE(r) << d.output();
        EXPECT_EQ(r->status(), 200) << r->raw;
        bool found = false;
        while (!found) {
            auto m = next(phone, "MESSAGE");
            ASSERT_TRUE(m) << heard << d.output();
            heard += m->body;
            found = m->body == s.key;
        }
        // The bus keeps its order: when the phone hears its first own press,
        // the forged ones were handled before it, and do-not-disturb is
        // still off; the phone's own press turns it on.
        std::string const number = s.number;
        if (number == "*602line1" || number == "*78") {
            std::string const page =
                test_support::http_ask(d.http_port, test_support::http_get("/pac_dnd.htm", cookie)).body;
            EXPECT_NE(page.find(number == "*78" ? "Do not disturb is on." : "Do not disturb is off."),
                std::string::npos)
                << page;
        }
    }
}

// A redirect key whose target is an extension, and a do-not-disturb key
// whose parameter names one, control the phone's own account: each lights
// when the phone's own forwarding or do-not-disturb changes, whatever
// account its parameter happens to name.
TEST_F(Watching, OwnFeatureKeysNamingAnExtensionShowTheOwnState)
{
    sip_peer phone;
    ASSERT_TRUE(register_keys_phone(phone)) << d.output();
    // The user pastes the keys as a CSV text: no page showing the keys is
    // built on the way, so nothing but the save decides what they watch.
    std::string const cookie = test_support::http_session(d.http_port, "42", "pw-42-user", "user");
    ASSERT_NE(cookie, "-");
    auto page = test_support::http_ask(d.http_port, test_support::http_get("/pac_user.htm", cookie));
    std::string const token = test_support::form_token_in(page.body);
    auto saved = test_support::http_ask(d.http_port,
        test_support::http_post_form("/pac_user.htm", cookie,
            {{"form_token", token}, {"savebutton", "1"}, {"csv", "2;dnd;43;\n3;redirect;41;\n"}}));
    EXPECT_EQ(saved.status, "HTTP/1.1 200 Ok");
    auto keys = next(phone, "MESSAGE");
    ASSERT_TRUE(keys) << d.output();
    EXPECT_NE(keys->body.find("k=3\r\nn=*7141\r\na=message\r\nl=Redirect\r\n"), std::string::npos) << keys->body;
    ASSERT_TRUE(next(phone, "NOTIFY")) << d.output();

    struct step {
        char const* number;
        char const* key;
    } const steps[] = {
        {"*7141", "k=3\r\nc=on\r\nn=*72\r\na=message\r\nl=Redirect\r\n\r\n"},
        {"*72", "k=3\r\nn=*7141\r\na=message\r\nl=Redirect\r\n\r\n"},
        {"*78", "k=2\r\nc=on\r\nn=*79\r\na=message\r\nl=DND\r\n\r\n"},
        {"*79", "k=2\r\nn=*78\r\na=message\r\nl=DND\r\n\r\n"},
    };
    for (step const& s : steps) {
        SCOPED_TRACE(s.number);
        auto r = press(phone, s.number);
        ASSERT_TRUE(r) << d.output();
        EXPECT_EQ(r->status(), 200) << r->raw;
        std::string heard;
        bool found = false;
        while (!found) {
            auto m = next(phone, "MESSAGE");
            ASSERT_TRUE(m) << "heard: " << heard;
            heard += m->body;
            found = m->body == s.key;
        }
    }
}

// A user saves the key grid of the shared list: the copy goes into the
// user's own list, the phone gets its keys and a check-sync event.
TEST_F(Watching, KeyGridSavedFromTheWeb)
{
    sip_peer phone;
    ASSERT_TRUE(register_keys_phone(phone)) << d.output();

    // The domain's administrator relabels a key of the shared list: every
    // phone that uses the list hears its keys.
    std::string const admin = test_support::http_session(d.http_port, "41@localhost", "pw-41-admin", "domain");
    ASSERT_NE(admin, "-");
    auto edit = test_support::http_ask(d.http_port, test_support::http_get("/dom_buttons_edit.htm?button=1", admin));
    ASSERT_EQ(edit.status, "HTTP/1.1 200 Ok");
    EXPECT_NE(edit.body.find("<input type=\"text\" name=\"a2\" value=\"2\""), std::string::npos) << edit.body;
    auto relabelled = test_support::http_ask(d.http_port,
        test_support::http_post_form("/dom_buttons_edit.htm", admin,
            {{"button", "1"}, {"a2", "2"}, {"b2", "dnd"}, {"c2", ""}, {"l2", "Quiet"}, {"savebutton", "1"}}));
    EXPECT_EQ(relabelled.status, "HTTP/1.1 200 Ok");
    auto shared_keys = next(phone, "MESSAGE");
    ASSERT_TRUE(shared_keys) << d.output();
    EXPECT_NE(shared_keys->body.find("k=2\r\nn=*78\r\na=message\r\nl=Quiet\r\n"), std::string::npos)
        << shared_keys->body;
    ASSERT_TRUE(next(phone, "NOTIFY")) << d.output();

    std::string const cookie = test_support::http_session(d.http_port, "42", "pw-42-user", "user");
    ASSERT_NE(cookie, "-");
    // A CSV text without one good line changes nothing.
    auto bad = test_support::http_ask(d.http_port,
        test_support::http_post_form("/pac_user.htm", cookie, {{"savebutton", "1"}, {"csv", "0;speed;1\n139;speed;2\n"}}));
    EXPECT_EQ(bad.status, "HTTP/1.1 200 Ok");
    EXPECT_TRUE(phone.silent_for(500ms));

    // The user's key page shows the shared list's keys by their rows.
    auto page = test_support::http_ask(d.http_port, test_support::http_get("/usr_buttons.htm", cookie));
    ASSERT_EQ(page.status, "HTTP/1.1 200 Ok");
    EXPECT_NE(page.body.find("<input type=\"text\" name=\"a1\" value=\"1\""), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<option value=\"shared\" selected=\"selected\">Shared line</option>"), std::string::npos)
        << page.body;
    std::string const token = test_support::form_token_in(page.body);
    ASSERT_FALSE(token.empty()) << page.body;
    auto saved = test_support::http_ask(d.http_port,
        test_support::http_post_form("/usr_buttons.htm", cookie,
            {{"form_token", token}, {"a1", "1"}, {"b1", "speed"}, {"c1", "123"}, {"l1", "Boss"}, {"a2", "2"},
                {"b2", "dnd"}, {"c2", ""}, {"l2", ""}, {"a0", "7"}, {"b0", "speed"}, {"c0", "41"}, {"l0", "Ann"},
                {"savebutton", "1"}}));
    EXPECT_EQ(saved.status, "HTTP/1.1 200 Ok");
    EXPECT_NE(saved.body.find("value=\"Boss\""), std::string::npos) << saved.body;
    auto keys = next(phone, "MESSAGE");
    ASSERT_TRUE(keys) << d.output();
    EXPECT_EQ(keys->body,
        "k=7\r\nn=41\r\na=invite\r\nl=Ann\r\n\r\n"
        "k=1\r\nn=123\r\na=invite\r\nl=Boss\r\n\r\n"
        "k=2\r\nn=*78\r\na=message\r\nl=DND\r\n\r\n");
    auto sync = next(phone, "NOTIFY");
    ASSERT_TRUE(sync) << d.output();
    EXPECT_EQ(sync->header("Event"), "check-sync;reboot=false");

    // Another tenant's list is no choice: the phone would show its lamps.
    auto foreign = test_support::http_ask(d.http_port,
        test_support::http_post_form("/pac_user.htm", cookie, {{"editbutton", "1"}, {"profile", "2"}}));
    EXPECT_EQ(foreign.status, "HTTP/1.1 200 Ok");
    EXPECT_TRUE(phone.silent_for(500ms));
    // The domain's shared list again: the own list goes, the phone hears
    // the shared keys.
    auto shared = test_support::http_ask(d.http_port,
        test_support::http_post_form("/pac_user.htm", cookie, {{"editbutton", "1"}, {"profile", "1"}}));
    EXPECT_EQ(shared.status, "HTTP/1.1 200 Ok");
    keys = next(phone, "MESSAGE");
    ASSERT_TRUE(keys) << d.output();
    EXPECT_EQ(keys->body.rfind("k=1\r\nn=*602line1\r\na=seize", 0), 0u) << keys->body;
    sync = next(phone, "NOTIFY");
    ASSERT_TRUE(sync) << d.output();
}

} // namespace

class BrowserKeys : public Watching { };

// The same grid edited in Chromium: the phone hears the new keys and a
// check-sync event.
TEST_F(BrowserKeys, KeyGridSavedInChromium)
{
    REQUIRE_BROWSER();
    REQUIRE_TOOL("/usr/bin/python3");
    sip_peer phone;
    ASSERT_TRUE(register_keys_phone(phone)) << d.output();

    std::string const base = "http://127.0.0.1:" + std::to_string(d.http_port);
    std::string const script = test_support::source_dir() + "/tests/cti/browser_keys.py";
    child_result const run = run_child("/usr/bin/python3", {script, base, "42", "pw-42-user"}, d.dir(), 130s, true);
    ASSERT_TRUE(run.error.empty()) << run.error;
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

    auto keys = next(phone, "MESSAGE");
    ASSERT_TRUE(keys) << d.output();
    EXPECT_NE(keys->body.find("k=7\r\nn=41\r\na=invite\r\nl=Ann\r\n\r\n"), std::string::npos) << keys->body;
    EXPECT_NE(keys->body.find("k=2\r\nn=*78\r\na=message\r\nl=Quiet\r\n\r\n"), std::string::npos) << keys->body;
    auto sync = next(phone, "NOTIFY");
    ASSERT_TRUE(sync) << d.output();
    EXPECT_EQ(sync->header("Event"), "check-sync;reboot=false");
}
