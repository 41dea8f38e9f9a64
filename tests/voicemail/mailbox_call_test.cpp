// The mailbox call on the call-control tables, the bus mirror standing for
// the SIP side: calls that end unanswered or busy reach the mailbox with
// their Diversion value, a caller leaves a message, the access code and its
// limit, making room, the timers, the escape to an operator, the
// message calls to cell phones, and the owner's keys: menu, listening,
// a new PIN, name and greeting, moving and copying a message.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "accounts/report_hooks.h"
#include "callcontrol/calls.h"
#include "callcontrol/feature_hooks.h"
#include "db/config.h"
#include "db/languages.h"
#include "features/attendant.h"
#include "features/caller.h"
#include "sipserver/blackwhite.h"
#include "tests/callcontrol/callcontrol_support.h"
#include "tests/support/text.h"
#include "voicemail/mailbox.h"
#include "features/pin_guard.h"

namespace {

using namespace callcontrol_test;
using test_text::text;

std::vector<std::string>& mails = account_notices;

class MailboxCall : public Calls {
protected:
    int d = 0;
    int trunk = 0;
    account ada, bob, carl;
    std::vector<std::string> forks;

    void SetUp() override
    {
        Calls::SetUp();
        // Wrong PINs of an earlier test are not this one's.
        pin_guard_clear();
        ::mkdir("recordings", 0700);
        install_dialog_report_handlers();
        install_attendant();
        install_caller();
        install_mailbox();
        // Busy and unanswered calls reach the mailbox without the call-back
        // offer.
        ctrl_write_registry(ctrl_settings::camp_enabled, str("false"), false);
        capture_account_notices();
        d = domain("example.com");
        ada = extension(d, {"41"});
        bob = extension(d, {"42"});
        carl = extension(d, {"43"});
        trunk = trunks.add_row(false);
        trunks.set(trunk, trunks_name, S("carrier"), false, false);
        trunks.set(trunk, trunks_domain, num(d), true, false);
        bind(carl, "<sip:43@192.0.2.31:5060>", "reg-d@phone");
        bw_clear();
    }
    void TearDown() override
    {
        attendant_hooks = {};
        mailbox_hooks = {};
        caller_hooks = {};
        release_account_notices();
        bw_clear();
        Calls::TearDown();
    }

    std::vector<bus_record> call(std::string const& from, std::string const& to, std::string const& source)
    {
        bool const outside = from.find("@example.com") == std::string::npos;
        auto down = bus.ask("GetDialogState",
            bus_fields {{"Call-ID", "17"}, {"SIP-ID", "17@caller"}, {"URI", "sip:" + to + "@example.com"},
                {"From", from}, {"To", "<sip:" + to + "@example.com>"},
                {"Trunk", outside ? std::to_string(trunk) : ""}, {"Replaces", ""}, {"Codec", ""},
                {"Identity", ""}, {"Id", ""}, {"Transport", source}, {"Privacy", "false"}});
        forks.clear();
        int slot = 5;
        for (auto const& s : named(down, "StartDialog")) {
            std::string const name = std::to_string(slot++);
            bus.ask("UpdateCID", {{"Old", s.field("CallID")}, {"New", name}});
            forks.push_back(name);
        }
        return down;
    }
    // Ada calls bob from her phone.
    std::vector<bus_record> from_ada(std::string const& to = "42")
    {
        return call("\"Ada\" <sip:41@example.com>;tag=f1", to, "udp:192.0.2.7:5060");
    }
    std::vector<bus_record> key(std::string const& k) { return bus.ask("DialogDTMF", {{"Call-ID", "17"}, {"DTMF", k}}); }
    std::vector<bus_record> keys(std::string const& ks)
    {
        std::vector<bus_record> all;
        for (char c : ks) {
            auto down = key(std::string(1, c));
            all.insert(all.end(), down.begin(), down.end());
        }
        return all;
    }
    std::vector<bus_record> hangup()
    {
        return bus.ask("DialogHangup", {{"Call-ID", "17"}, {"Reason", "bye"}, {"Report", ""}});
    }

    int cobj() const { return cobjs.first(); }
    std::string col(str const& c) const { return text(cobjs.get(cobj(), c)); }
    static std::vector<std::string> recordings(std::vector<bus_record> const& down)
    {
        std::vector<std::string> out;
        for (auto const& m : named(down, "SetRecording"))
            out.push_back(m.field("ID") + " " + m.field("RecordFile") + " " + m.field("RecordCompress"));
        return out;
    }
    void set(account const& a, str const& column, char const* value)
    {
        extensions.set(a.row, column, S(value), true, false);
    }
    std::vector<int> rows_of(account const& a) const
    {
        std::set<int> const s = messages.search_list(messages_user, num(a.user), 2147483647, 0, false);
        return {s.begin(), s.end()};
    }
    int message(account const& a, char const* type, char const* fresh)
    {
        int const row = messages.add_row(false);
        messages.set(row, messages_user, num(a.user), false, false);
        messages.set(row, messages_type, S(type), false, false);
        messages.set(row, messages_new, S(fresh), false, false);
        messages.set(row, messages_start, atimestamp::now().serialize(), false, false);
        messages.set(row, messages_filename, S(("recordings/m" + std::to_string(row) + ".wav").c_str()), true, false);
        return row;
    }
    // The recording's start moved back, as if the caller had spoken for the
    // seconds.
    static void spoken(int row, int seconds)
    {
        atimestamp const now = atimestamp::now();
        messages.set(row, messages_start,
            str::sprintf("%d.0", str::arg_int(int(now.get_time()) - seconds)), true, false);
    }
};

// An extension that cannot be reached, is busy or does not answer: its
// mailbox greets the caller, with the reason in the Diversion value.
TEST_F(MailboxCall, UnansweredAndBusyCallsReachTheMailbox)
{
    struct row {
        char const* what;
        bool registered;
        int fork_code;            // every fork answers this; 0: none
        char const* timer_name;   // then this timer expires; null: none
        char const* reason;
    } const rows[] = {
        {"unregistered", false, 0, nullptr, "unavailable"},
        {"busy", true, 486, nullptr, "user-busy"},
        {"no answer", true, 0, "mailbox", "no-answer"},
    };
    for (auto const& r : rows) {
        cobjs.delete_row();
        legs.delete_row();
        registrations.delete_row();
        bind(carl, "<sip:43@192.0.2.31:5060>", "reg-d@phone");
        if (r.registered)
            bind(bob, "<sip:42@192.0.2.21:5060>", "reg-a@phone");
        auto down = from_ada();
        std::vector<bus_record> all = down;
        if (r.fork_code != 0)
            for (auto const& f : forks) {
                auto more = response(f, r.fork_code);
                all.insert(all.end(), more.begin(), more.end());
            }
        if (r.timer_name) {
            auto more = timer(r.timer_name);
            all.insert(all.end(), more.begin(), more.end());
        }
        ASSERT_TRUE(cobjs.has_row(cobj())) << r.what;
        EXPECT_EQ(col(cobj_ivr_type), "mailbox") << r.what;
        EXPECT_EQ(col(cobj_ivr_state), "announcement") << r.what;
        EXPECT_EQ(col(cobj_diversion), std::string("<tel:42>;reason=") + r.reason + ";screen=no;privacy=off")
            << r.what;
        EXPECT_EQ(last_state(all), "200 Ok") << r.what;
        std::string const list = played(all);
        // No name recorded: the user name spelled.
        EXPECT_EQ(list.find("audio_en/mb_this_is_the_mailbox_of.wav audio_en/bi_4.wav audio_en/bi_2.wav "
                            "audio_en/mb_leave_msg_after_tone.wav"),
            0u)
            << r.what << ": " << list;
        EXPECT_NE(list.find("audio_moh/mb_beep.wav"), std::string::npos) << r.what << ": " << list;
        EXPECT_EQ(timers(all)["inactive"], "300000") << r.what;
        auto fax = named(all, "FaxDetection");
        ASSERT_FALSE(fax.empty()) << r.what;
        EXPECT_EQ(fax.back().field("Fax"), "true") << r.what;
    }
}

// Greeting, recording, "#" for the options, "9" to send: one kept message,
// its e-mail, and the call released after the thanks.
TEST_F(MailboxCall, CallerLeavesAMessage)
{
    set(bob, extensions_email_vmail, "plain");
    from_ada();
    auto down = eof();
    EXPECT_EQ(col(cobj_ivr_state), "record");
    std::vector<int> rows = rows_of(bob);
    ASSERT_EQ(rows.size(), 1u);
    int const row = rows[0];
    EXPECT_EQ(text(messages.get(row, messages_type)), "com");
    std::string const file = "recordings/msg" + std::to_string(row) + ".wav";
    EXPECT_EQ(recordings(down), (std::vector<std::string> {"mailbox " + file + " true"}));
    EXPECT_EQ(last_state(down), "200 Ok");
    EXPECT_EQ(timers(down)["inactive"], std::to_string((3300 + 300) * 1000));
    EXPECT_EQ(timers(down).count("stop"), 0u);

    down = key("#");
    EXPECT_EQ(col(cobj_ivr_state), "after_recording");
    EXPECT_EQ(timers(down)["inactive"], "30000");
    EXPECT_EQ(recordings(down).at(0), "mailbox  true");
    EXPECT_EQ(text(messages.get(row, messages_type)), "vmail");
    EXPECT_NE(played(down).find("mb_after_recording.wav"), std::string::npos);
    EXPECT_TRUE(mails.empty());

    down = key("9");
    EXPECT_EQ(col(cobj_ivr_state), "thanks");
    EXPECT_NE(played(down).find("mb_thank_you_for_message.wav"), std::string::npos);
    EXPECT_EQ(mails.size(), 1u);
    EXPECT_EQ(text(extensions.get(bob.row, extensions_vm_indicator)), "1/0 (0/0)");

    down = eof();
    EXPECT_EQ(last_state(down), "487 Temporarily Unavailable");
    EXPECT_EQ(rows_of(bob), (std::vector<int> {row}));
    EXPECT_EQ(text(messages.get(row, messages_new)), "true");
}

// What a hang-up keeps: a message recorded for a second or more, nothing
// shorter; during the greeting the missed-call e-mail.
TEST_F(MailboxCall, HangUpKeepsWhatWasSaid)
{
    set(bob, extensions_email_vmail, "plain");
    set(bob, extensions_email_missed, "true");
    struct row {
        char const* what;
        int eofs;      // greeting ends this often before the hang-up
        int seconds;   // spoken for
        size_t kept;   // messages left
        char const* mail;
    } const rows[] = {
        {"during the greeting", 0, 0, 0, "Missed call from"},
        {"after speaking", 1, 3, 1, "Voicemail"},
        {"at once after the beep", 1, 0, 0, ""},
    };
    for (auto const& r : rows) {
        cobjs.delete_row();
        legs.delete_row();
        messages.delete_row();
        mails.clear();
        from_ada();
        for (int i = 0; i < r.eofs; i++)
            eof();
        if (r.seconds > 0)
            spoken(rows_of(bob).at(0), r.seconds);
        hangup();
        EXPECT_EQ(rows_of(bob).size(), r.kept) << r.what;
        if (*r.mail == 0) {
            EXPECT_TRUE(mails.empty()) << r.what;
        } else {
            ASSERT_EQ(mails.size(), 1u) << r.what;
        }
        EXPECT_FALSE(cobjs.has_row(cobj()) && col(cobj_ivr_type) == "mailbox") << r.what;
    }
}

// The access code: the owner's own phone is asked for it; three wrong codes
// end the call, and never count against the address of the owner's own
// phone (its typos must not black-list it); the right one opens the
// mailbox.
TEST_F(MailboxCall, AccessCodeAndItsLimit)
{
    set(bob, extensions_mb_pin, "1234");
    int const before = authentication_failures_size();
    auto down = call("\"Bob\" <sip:42@example.com>;tag=f2", "42", "udp:192.0.2.8:5060");
    ASSERT_EQ(col(cobj_ivr_type), "mailbox");
    EXPECT_EQ(col(cobj_ivr_state), "ask_pin");
    EXPECT_NE(played(down).find("ex_enter_access_code.wav"), std::string::npos);

    keys("1111");
    EXPECT_EQ(col(cobj_ivr_state), "wrong_pin");
    keys("12#");
    EXPECT_EQ(col(cobj_ivr_state), "wrong_pin");
    eof();
    EXPECT_EQ(col(cobj_ivr_state), "ask_pin");
    down = keys("#");
    EXPECT_EQ(last_state(down), "403 Forbidden");
    EXPECT_EQ(authentication_failures_size(), before);

    cobjs.delete_row();
    legs.delete_row();
    call("\"Bob\" <sip:42@example.com>;tag=f3", "42", "udp:192.0.2.8:5060");
    down = keys("1234");
    EXPECT_EQ(col(cobj_ivr_state), "menu");
    EXPECT_NE(played(down).find("mb_main_menu.wav"), std::string::npos);
}

// The first state by who calls and how the mailbox is set.
TEST_F(MailboxCall, FirstState)
{
    struct row {
        char const* what;
        bool own_phone;
        bool owner;
        char const* pin;
        char const* enter_pin;
        char const* name_use;
        char const* state;
    } const rows[] = {
        {"own phone", true, false, "1234", "", "", "ask_pin"},
        {"own phone, no code asked", true, false, "1234", "false", "", "name_greet"},
        {"own phone, no code set", true, false, "", "", "true", "menu"},
        {"another caller", false, false, "1234", "", "", "announcement"},
        // Claiming the mailbox from elsewhere always takes the code.
        {"owner from elsewhere", false, true, "1234", "false", "true", "ask_pin"},
        {"owner from elsewhere, no code set", false, true, "", "false", "true", "announcement"},
    };
    for (auto const& r : rows) {
        cobjs.delete_row();
        legs.delete_row();
        set(bob, extensions_mb_pin, r.pin);
        set(bob, extensions_name_use, r.name_use);
        domains.set(d, domains_mb_enter_pin, S(r.enter_pin), true, false);
        if (r.own_phone)
            call("\"Bob\" <sip:42@example.com>;tag=f2", "42", "udp:192.0.2.8:5060");
        else
            from_ada();
        // The owner's start from elsewhere (the attendant's key, the cell
        // phone's call) passes owner.
        std::string state = col(cobj_ivr_state);
        if (r.owner) {
            mailbox m(cobj(), 0);
            state = text(m.get_initial_state(true));
        }
        EXPECT_EQ(state, r.state) << r.what;
    }
}

// Making room: only saved voicemail goes, a full mailbox mails its owner
// once, a limit of 0 mails nobody.
TEST_F(MailboxCall, MakingRoom)
{
    set(bob, extensions_email_address, "bob@example.com");
    struct row {
        char const* what;
        char const* account_size;
        char const* domain_size;
        std::vector<std::pair<char const*, char const*>> present; // type, new
        char const* state;
        size_t left;
        size_t mails;
    } const rows[] = {
        {"room left", "3", "", {{"vmail", "true"}, {"vmail", "false"}}, "announcement", 2, 0},
        {"a saved one goes", "2", "", {{"vmail", "true"}, {"vmail", "false"}}, "announcement", 1, 0},
        {"only new ones", "2", "", {{"vmail", "true"}, {"vmail", "true"}}, "full", 2, 1},
        {"a recorded call stays", "2", "", {{"vmail", "true"}, {"rec", "false"}}, "full", 2, 1},
        {"a page stays", "1", "", {{"page", "false"}}, "full", 1, 1},
        {"letters fall back to the domain", "ab", "1", {{"vmail", "true"}}, "full", 1, 1},
        {"limit 0", "0", "", {}, "full", 0, 0},
        {"nothing set", "", "", {{"vmail", "true"}}, "announcement", 1, 0},
    };
    for (auto const& r : rows) {
        cobjs.delete_row();
        legs.delete_row();
        messages.delete_row();
        mails.clear();
        set(bob, extensions_mb_size, r.account_size);
        domains.set(d, domains_mb_size, S(r.domain_size), true, false);
        for (auto const& [type, fresh] : r.present)
            message(bob, type, fresh);
        from_ada();
        EXPECT_EQ(col(cobj_ivr_state), r.state) << r.what;
        EXPECT_EQ(rows_of(bob).size(), r.left) << r.what;
        EXPECT_EQ(mails.size(), r.mails) << r.what;
    }
}

// The timers, shortened through the domain's longest message: "stop" ends
// the recording, "inactive" the call, and the message is sent then.
TEST_F(MailboxCall, Timers)
{
    set(bob, extensions_email_vmail, "plain");
    domains.set(d, domains_max_mb_duration, S("2"), true, false);
    from_ada();
    auto down = eof();
    EXPECT_EQ(timers(down)["stop"], "2000");
    EXPECT_EQ(timers(down)["inactive"], std::to_string((2 + 300) * 1000));
    int const row = rows_of(bob).at(0);

    down = timer("stop");
    EXPECT_EQ(col(cobj_ivr_state), "after_recording");
    EXPECT_EQ(timers(down)["inactive"], "30000");
    EXPECT_EQ(text(messages.get(row, messages_type)), "vmail");
    // A late "stop" changes nothing.
    timer("stop");
    EXPECT_EQ(col(cobj_ivr_state), "after_recording");

    down = timer("inactive");
    EXPECT_EQ(last_state(down), "486 Busy Here");
    EXPECT_EQ(mails.size(), 1u);
    EXPECT_TRUE(messages.has_row(row));
}

// "0" during the greeting rings the operator of the extension, else of the
// domain; without one it is a key like the others.
TEST_F(MailboxCall, EscapeToTheOperator)
{
    struct row {
        char const* what;
        char const* own;
        char const* domain;
        bool rings;
    } const rows[] = {
        {"extension's", "43", "", true},
        {"domain's", "", "43", true},
        {"extension's over domain's", "43", "99", true},
        {"none", "", "", false},
    };
    for (auto const& r : rows) {
        cobjs.delete_row();
        legs.delete_row();
        set(bob, extensions_mailbox_escape, r.own);
        domains.set(d, domains_mailbox_escape, S(r.domain), true, false);
        auto greeting = from_ada();
        EXPECT_EQ(played(greeting).find("mb_connect_operator.wav") != std::string::npos, r.rings) << r.what;
        auto down = key("0");
        bool rang = false;
        for (auto const& s : named(down, "StartDialog"))
            rang = rang || s.field("To").find("43@") != std::string::npos;
        EXPECT_EQ(rang, r.rings) << r.what;
        EXPECT_EQ(col(cobj_ivr_type), r.rings ? "attendant" : "mailbox") << r.what;
    }
}

// The Diversion value by the setting's style; a second one replaces the
// first.
TEST_F(MailboxCall, DiversionValues)
{
    from_ada();
    struct row {
        char const* style;
        str const* reason;
        std::string value;
    } const rows[] = {
        {"", &mailbox::reason_no_answer, "<tel:42>;reason=no-answer;screen=no;privacy=off"},
        {"tel", &mailbox::reason_user_busy, "<tel:42>;reason=user-busy;screen=no;privacy=off"},
        {"sip", &mailbox::reason_unconditional,
            text(get_canonical_name(bob.user, str())) + ";reason=unconditional;screen=no;privacy=off"},
        {"sip", &mailbox::reason_deflection,
            text(get_canonical_name(bob.user, str())) + ";reason=deflection;screen=no;privacy=off"},
    };
    for (auto const& r : rows) {
        ctrl_write_registry(ctrl_settings::diversion_style, S(r.style), false);
        mailbox::set_diversion(cobj(), bob.user, *r.reason);
        EXPECT_EQ(col(cobj_diversion), r.value) << r.style;
    }
    EXPECT_EQ(text(get_canonical_name(bob.user, str())).find("sip:42@"), text(get_canonical_name(bob.user, str())).find("<") + 1);
    ctrl_write_registry(ctrl_settings::diversion_style, str(), false);
}

// A domain with an external voicemail hands every mailbox call to it as an
// outside call; the mailbox itself answers nothing.
TEST_F(MailboxCall, ExternalVoicemail)
{
    domains.set(d, domains_voicemail, S("8$u"), true, false);
    auto down = from_ada();
    EXPECT_TRUE(played(down).find("mb_") == std::string::npos);
    for (auto const& m : named(down, "SetDialogState"))
        EXPECT_NE(m.field("StateCode"), "200");
}

// A new message calls the owner's cell phones when cell_mwi is exactly
// "true": one call object each, placed by the exchange.
TEST_F(MailboxCall, MessageCallsToCellPhones)
{
    struct row {
        char const* cell_mwi;
        size_t calls;
    } const rows[] = {{"true", 2}, {"TRUE", 0}, {"", 0}};
    for (auto const& r : rows) {
        cobjs.delete_row();
        legs.delete_row();
        cells.delete_row();
        set(bob, extensions_cell_mwi, r.cell_mwi);
        // The cell numbers are the domain's own extensions here, rung on
        // their phones.
        for (char const* n : {"43", "43"}) {
            int const c = cells.add_row(false);
            cells.set(c, cells_user, num(bob.user), false, false);
            cells.set(c, cells_number, S(n), true, false);
        }
        bus.take_down();
        mailbox::call_cell(bob.user);
        auto down = bus.take_down();
        size_t calls = 0;
        for (int c : cobjs.search_list(cobj_ivr_type, S("caller"), 2147483647, 0, false))
            calls += cobjs.get(c, cobj_ivr_state) == "mwi";
        EXPECT_EQ(calls, r.calls) << r.cell_mwi;
        EXPECT_EQ(named(down, "StartDialog").size(), r.calls) << r.cell_mwi;
    }
}

// The cell phone that answers hears that a message waits; "1" takes it to
// the mailbox, which asks the code of anyone but the owner's own phone.
TEST_F(MailboxCall, CellPhoneReachesTheMailbox)
{
    set(bob, extensions_cell_mwi, "true");
    set(bob, extensions_mb_pin, "1234");
    int const c = cells.add_row(false);
    cells.set(c, cells_user, num(bob.user), false, false);
    cells.set(c, cells_number, S("43"), true, false);
    bus.take_down();
    mailbox::call_cell(bob.user);
    auto down = bus.take_down();
    auto start = named(down, "StartDialog");
    ASSERT_EQ(start.size(), 1u);
    bus.ask("UpdateCID", {{"Old", start[0].field("CallID")}, {"New", "17"}});
    down = response("17", 200);
    EXPECT_NE(played(down).find("mb_your_mailbox.wav"), std::string::npos);
    down = key("1");
    EXPECT_EQ(col(cobj_ivr_type), "mailbox");
    EXPECT_EQ(col(cobj_ivr_state), "ask_pin");
    EXPECT_EQ(col(cobj_diversion), "<tel:42>;reason=follow-me;screen=no;privacy=off");
}

// A message copied to one extension rings its cell phone as a new message
// does; copied to a hunt group or a queue, each member gets the copy in the
// mailbox only, so that one copy does not set off a call to every member's
// cell phone.
TEST_F(MailboxCall, CopiesCallCellPhonesOnlyOfAnExtensionTarget)
{
    set(bob, extensions_cell_mwi, "true");
    int const c = cells.add_row(false);
    cells.set(c, cells_user, num(bob.user), false, false);
    cells.set(c, cells_number, S("43"), true, false);
    account const hunt = make(d, "hunts", {"50"});
    hunts.set(hunt.row, hunts_st1_ext, S("42"), true, false);
    account const queue = make(d, "acds", {"60"});
    acds.set(queue.row, acd_logged_agents, S("42"), true, false);
    int const source = message(ada, "vmail", "true");
    struct row {
        account target;
        char const* number;
        size_t calls;
    } const rows[] = {{hunt, "50", 0}, {queue, "60", 0}, {bob, "42", 1}};
    for (auto const& r : rows) {
        cobjs.delete_row();
        legs.delete_row();
        size_t const before = rows_of(bob).size();
        bus.take_down();
        EXPECT_TRUE(copy_a_message(r.target.user, ada.user, source, S(r.number))) << r.number;
        auto down = bus.take_down();
        EXPECT_EQ(rows_of(bob).size(), before + 1) << r.number;
        EXPECT_EQ(named(down, "StartDialog").size(), r.calls) << r.number;
    }
}

// ---- the owner's keys ----

class MailboxKeys : public MailboxCall {
protected:
    void SetUp() override
    {
        MailboxCall::SetUp();
        set(bob, extensions_mb_pin, "1234");
        set(bob, extensions_name_use, "false");
    }
    void TearDown() override
    {
        long_form(false);
        MailboxCall::TearDown();
    }
    // Whether the language has the prompt that offers the forwarding menu.
    static void long_form(bool on)
    {
        str const prompt("audio_en/mb_to_move2.wav");
        if (on)
            available_wavs.insert(prompt);
        else
            available_wavs.erase(prompt);
    }
    // Bob reaches his mailbox from elsewhere and gives his code.
    std::vector<bus_record> owner()
    {
        call("\"Bob\" <sip:42@example.com>;tag=f2", "42", "udp:192.0.2.8:5060");
        return keys("1234");
    }
    std::string state() const { return col(cobj_ivr_state); }
    // A voicemail message of the account with its file on disk.
    int voicemail(account const& a, char const* fresh, char const* call_id, char const* from = "<sip:41@example.com>")
    {
        int const row = message(a, "vmail", fresh);
        messages.set(row, messages_callid, S(call_id), false, false);
        messages.set(row, messages_from, S(from), true, false);
        str("RIFF audio").write_file(messages.get(row, messages_filename));
        return row;
    }
    static std::vector<std::string> speeds(std::vector<bus_record> const& down)
    {
        std::vector<std::string> out;
        for (auto const& m : named(down, "SetPlaybackSpeed"))
            out.push_back(m.field("Speed"));
        return out;
    }
    std::string message_col(int row, str const& c) const { return text(messages.get(row, c)); }
    static bool exists(std::string const& file)
    {
        struct stat st;
        return ::stat(file.c_str(), &st) == 0;
    }
};

// The main menu's keys lead to their states.
TEST_F(MailboxKeys, MainMenu)
{
    struct row {
        char const* keys;
        char const* state;
    } const rows[] = {
        {"1", "read_messages"},
        {"2", "pin_greet"},
        {"3", "name_prerec"},
        {"4", "greet_prerec"},
        {"5", "rec1"},
        {"9", "greet_list"},
        {"*", "starcode"},
        {"7", "menu"},
        {"1*", "menu"},
        {"*5*", "menu"},
        {"9*", "menu"},
        {"2*", "menu"},
    };
    for (auto const& r : rows) {
        cobjs.delete_row();
        legs.delete_row();
        owner();
        ASSERT_EQ(state(), "menu");
        keys(r.keys);
        EXPECT_EQ(state(), r.state) << r.keys;
    }
}

// A new code takes the domain's length, the first digit counted too; "1"
// stores it, "*" drops it.
TEST_F(MailboxKeys, NewPin)
{
    struct row {
        char const* size;
        char const* typed;   // after "2" in the menu
        char const* state;   // then
        char const* confirm; // then this key
        char const* pin;     // the code stored
    } const rows[] = {
        {"", "567", "pin_enter", "", "1234"},
        {"", "5678", "pin_verify", "1", "5678"},
        {"0", "5678", "pin_verify", "1", "5678"},
        {"6", "56789", "pin_enter", "", "1234"},
        {"6", "567890", "pin_verify", "1", "567890"},
        {"1", "7", "pin_verify", "1", "7"},
        {"", "5678", "pin_verify", "*", "1234"},
        {"", "56*", "pin_greet", "", "1234"},
    };
    for (auto const& r : rows) {
        cobjs.delete_row();
        legs.delete_row();
        set(bob, extensions_mb_pin, "1234");
        domains.set(d, domains_mb_pinsize, S(r.size), true, false);
        owner();
        keys(std::string("2") + r.typed);
        EXPECT_EQ(state(), r.state) << r.size << " " << r.typed;
        keys(r.confirm);
        EXPECT_EQ(text(extensions.get(bob.row, extensions_mb_pin)), r.pin) << r.size << " " << r.typed;
        if (*r.confirm) {
            EXPECT_EQ(state(), "menu") << r.size << " " << r.typed;
            // The code does not stay in the call's row.
            EXPECT_EQ(col(cobj_ivr_var2), "") << r.size << " " << r.typed;
        }
    }
}

// Listening: the first message plays, speed keys, save marks the message and
// its copies read, delete removes them with their files.
TEST_F(MailboxKeys, ListenSaveDeleteAndSpeed)
{
    int const first = voicemail(bob, "true", "c1@x");
    int const second = voicemail(bob, "true", "c2@x");
    int const copy = voicemail(carl, "true", "c2@x");
    owner();
    ASSERT_EQ(state(), "read_messages");
    keys("#");
    EXPECT_EQ(state(), "read_short");
    EXPECT_EQ(col(cobj_ivr_var4), std::to_string(first));

    struct row {
        char const* keys;
        std::vector<std::string> speeds;
    } const rows[] = {
        {"22", {"0", "1"}},
        {"333", {"2", "3", "4"}},
        {"11", {"-1", "-2"}},
        {"3", {"2"}},
        {"2", {"0"}},
    };
    for (auto const& r : rows) {
        keys("4");
        ASSERT_EQ(col(cobj_ivr_var5), "1");
        EXPECT_EQ(speeds(keys(r.keys)), r.speeds) << r.keys;
    }
    auto down = key("0");
    // At a changed speed the items go one by one, each end reported to
    // bring the next.
    auto items = named(down, "SetPlayfile");
    ASSERT_FALSE(items.empty());
    std::string const help = items[0].field("PlayFile");
    EXPECT_NE(help.find("mb_reverse.wav"), std::string::npos) << help;
    EXPECT_EQ(items[0].field("PlayAlert"), "true");
    EXPECT_NE(col(cobj_ivr_files).find("mb_to_save.wav"), std::string::npos) << col(cobj_ivr_files);
    EXPECT_EQ(state(), "read_short");

    down = key("9");
    EXPECT_EQ(message_col(first, messages_new), "false");
    EXPECT_EQ(state(), "read_short");
    EXPECT_EQ(col(cobj_ivr_var4), std::to_string(second));
    EXPECT_EQ(speeds(down), (std::vector<std::string> {"1"}));

    std::string const second_file = message_col(second, messages_filename);
    std::string const copy_file = message_col(copy, messages_filename);
    key("7");
    EXPECT_EQ(state(), "message_deleted");
    EXPECT_FALSE(messages.has_row(second));
    EXPECT_FALSE(messages.has_row(copy));
    EXPECT_TRUE(messages.has_row(first));
    EXPECT_EQ(text(extensions.get(carl.row, extensions_vm_indicator)), "0/0 (0/0)");
    eof();
    EXPECT_EQ(state(), "menu");
}

// The end of the message that was playing when "7" came crossed the delete
// on its way: it is stale, and the deleted prompt plays to its own end
// before the next message.
TEST_F(MailboxKeys, AnEndOfPlaybackThatCrossedTheKeyIsStale)
{
    int const first = voicemail(bob, "true", "c1@x");
    int const second = voicemail(bob, "true", "c2@x");
    // The list last asked for, whole or one item at a time.
    auto last_play = [](std::vector<bus_record> const& down) {
        std::string r;
        for (auto const& m : down)
            if ((m.name == "SetDialogState" || m.name == "SetPlayfile") && !m.field("PlayFile").empty())
                r = m.field("PlayFile");
        return r;
    };
    auto end_of = [&](std::string const& file) { return bus.ask("DialogEOF", {{"Call-ID", "17"}, {"File", file}}); };
    owner();
    std::string message = last_play(keys("#"));
    ASSERT_EQ(state(), "read_short");
    ASSERT_EQ(col(cobj_ivr_var4), std::to_string(first));
    std::string const file = message_col(first, messages_filename);
    // The envelope's items, each end bringing the next, up to the recording.
    for (int i = 0; i < 10 && !message.empty() && message.find(file) == std::string::npos; i++)
        message = last_play(end_of(message));
    ASSERT_NE(message.find(file), std::string::npos) << message;

    std::string const deleted = last_play(key("7"));
    ASSERT_EQ(state(), "message_deleted");
    ASSERT_NE(deleted.find("mb_message_deleted.wav"), std::string::npos) << deleted;

    struct row {
        char const* what;
        std::string file;
        std::string state;
    } const rows[] = {
        {"the deleted message's end", message, "message_deleted"},
        {"a list never asked for", "audio_en/mb_you_have.wav", "message_deleted"},
        {"the prompt's own end", deleted, "read_short"},
    };
    for (auto const& r : rows) {
        auto const down = end_of(r.file);
        EXPECT_EQ(state(), r.state) << r.what;
        if (r.state == "message_deleted") {
            EXPECT_EQ(last_play(down), "") << r.what;
        }
    }
    EXPECT_EQ(col(cobj_ivr_var4), std::to_string(second));
}

// Moving a message, by the menu and by the short form: only to an
// extension of the domain with a mailbox; the row changes owner and is new
// there.
TEST_F(MailboxKeys, MoveToAnotherMailbox)
{
    int const other = domain("other.example");
    extension(other, {"44"});
    account const nobox = extension(d, {"45"});
    set(nobox, extensions_mb_enable, "false");
    struct row {
        bool menu;          // the language offers the forwarding menu
        char const* number; // typed, then "#" (then "1" in the short form)
        char const* state;
        bool moved;
        char const* prompt; // played last
    } const rows[] = {
        {true, "99", "mm2", false, "aa_not_existing.wav"},
        {true, "44", "mm2", false, "aa_not_existing.wav"},
        {true, "45", "mm2", false, "aa_not_existing.wav"},
        {true, "43", "mm1", true, "mb_moving.wav"},
        {false, "99", "move_mailbox", false, "mb_move_noexist.wav"},
        {false, "44", "move_mailbox", false, "mb_move_noexist.wav"},
        {false, "45", "move_confirm", false, "mb_move_noexist.wav"},
        {false, "43", "move_confirm", true, "mb_moving.wav"},
    };
    for (auto const& r : rows) {
        std::string const what = std::string(r.menu ? "menu " : "short ") + r.number;
        cobjs.delete_row();
        legs.delete_row();
        messages.delete_row();
        long_form(r.menu);
        int const row = voicemail(bob, "false", "m@x");
        owner();
        keys("1#");
        ASSERT_EQ(state(), "read_short") << what;
        key("6");
        std::vector<bus_record> down;
        if (r.menu) {
            ASSERT_EQ(state(), "move_mb2") << what;
            key("1");
            down = keys(std::string(r.number) + "#");
        } else {
            ASSERT_EQ(state(), "move_mailbox") << what;
            // An existing account is taken without "#".
            down = keys(r.number);
            if (state() != "move_confirm")
                down = keys("#");
            else
                down = keys("1");
        }
        EXPECT_EQ(state(), r.state) << what;
        EXPECT_NE(played(down).find(r.prompt), std::string::npos) << what << ": " << played(down);
        EXPECT_EQ(message_col(row, messages_user), std::to_string(r.moved ? carl.user : bob.user)) << what;
        if (r.moved) {
            EXPECT_EQ(message_col(row, messages_new), "true") << what;
            EXPECT_EQ(text(extensions.get(carl.row, extensions_vm_indicator)), "1/0 (0/0)") << what;
        }
    }
}

// Copying a message: a new row for the recipient with its own file; the
// original stays.
TEST_F(MailboxKeys, CopyToAnotherMailbox)
{
    long_form(true);
    account const nobox = extension(d, {"45"});
    set(nobox, extensions_mb_enable, "false");
    int const row = voicemail(bob, "false", "m@x");
    owner();
    keys("1#");
    ASSERT_EQ(state(), "read_short");
    keys("62");
    EXPECT_EQ(state(), "cc1");
    for (char const* number : {"99#", "45#"}) {
        auto down = keys(number);
        EXPECT_NE(played(down).find("aa_not_existing.wav"), std::string::npos) << number;
    }
    EXPECT_TRUE(rows_of(nobox).empty());
    auto down = keys("43#");
    EXPECT_NE(played(down).find("mb_copied.wav"), std::string::npos);
    EXPECT_EQ(state(), "cc1");
    std::vector<int> const copies = rows_of(carl);
    ASSERT_EQ(copies.size(), 1u);
    std::string const file = message_col(copies[0], messages_filename);
    EXPECT_NE(file, message_col(row, messages_filename));
    EXPECT_EQ(text(str::read_file(S(file.c_str()), true)), "RIFF audio");
    EXPECT_EQ(message_col(copies[0], messages_new), "true");
    EXPECT_EQ(message_col(row, messages_user), std::to_string(bob.user));
    // Nothing typed: a voicemail message returns to the menu.
    keys("#");
    EXPECT_EQ(state(), "menu");
}

// The recorded name and the first personal greeting.
TEST_F(MailboxKeys, NameAndGreeting)
{
    owner();
    key("3");
    auto down = eof();
    EXPECT_EQ(state(), "name_rec");
    std::string const name = "recordings/name" + std::to_string(bob.user) + ".wav";
    EXPECT_EQ(recordings(down), (std::vector<std::string> {"mailbox " + name + " false"}));
    key("#");
    EXPECT_EQ(state(), "name_postrec");
    key("1");
    EXPECT_EQ(state(), "name_play");
    key("2");
    EXPECT_EQ(text(extensions.get(bob.row, extensions_name_use)), "true");
    EXPECT_EQ(state(), "menu");

    key("4");
    down = eof();
    EXPECT_EQ(state(), "greet_rec");
    std::string const greeting = "recordings/personal" + std::to_string(bob.user) + "-1.wav";
    EXPECT_EQ(recordings(down), (std::vector<std::string> {"mailbox " + greeting + " false"}));
    EXPECT_EQ(text(extensions.get(bob.row, extensions_personal_greetings)), "1");
    // What the phone said, as the media side leaves it.
    str("RIFF").write_file(S(greeting.c_str()));
    key("*");
    EXPECT_EQ(state(), "greet_postrec");
    key("2");
    EXPECT_EQ(text(extensions.get(bob.row, extensions_personal)), greeting);
    EXPECT_EQ(state(), "menu");

    keys("9");
    EXPECT_EQ(state(), "greet_list");
    key("3");
    EXPECT_EQ(state(), "greet_list");
    key("9");
    EXPECT_EQ(text(extensions.get(bob.row, extensions_personal)), "");
    EXPECT_EQ(text(extensions.get(bob.row, extensions_name_use)), "false");
    keys("91");
    EXPECT_EQ(text(extensions.get(bob.row, extensions_personal)), greeting);

    key("4");
    eof();
    key("#");
    key("4");
    EXPECT_FALSE(exists(greeting));
    EXPECT_EQ(text(extensions.get(bob.row, extensions_personal_greetings)), "");
    EXPECT_EQ(state(), "menu");
}

// A composed message becomes the queue; "*" leaves it and the unsent row
// goes.
TEST_F(MailboxKeys, ComposedMessage)
{
    owner();
    key("5");
    eof();
    EXPECT_EQ(state(), "rec2");
    std::vector<int> const rows = rows_of(bob);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(message_col(rows[0], messages_type), "msg");
    key("#");
    EXPECT_EQ(state(), "move_mb2");
    EXPECT_EQ(col(cobj_ivr_var1), std::to_string(rows[0]) + ":1");
    key("*");
    EXPECT_EQ(state(), "menu");
    EXPECT_TRUE(rows_of(bob).empty());
}

} // namespace
