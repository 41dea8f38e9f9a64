#pragma once
// Shared by the call-control tests: the account fixture with a bus mirror,
// and the rows a call needs written straight into their tables.

#include <map>
#include <string>
#include <vector>

#include "accounts/report_hooks.h"
#include "callcontrol/dialog_reports.h"
#include "tests/accounts/accounts_support.h"
#include "tests/support/bus_mirror.h"
#include "tests/support/text.h"

namespace callcontrol_test {

using namespace accounts_test;
using test_support::bus_fields;
using test_support::bus_mirror;
using test_support::bus_record;

// The mails and account notices the calls cause, as lines ("41 subject",
// "42 black 0301", "42 missed"): the mail subsystem is not linked here.
inline std::vector<std::string> account_notices;

inline void capture_account_notices()
{
    account_notices.clear();
    report_hooks.send_email = [](int account, str const& subject, str const&, str const&, str const&) {
        account_notices.push_back(std::to_string(account) + " " + test_text::text(subject));
        return true;
    };
    report_hooks.black_call = [](int extension, int, str const& number) {
        account_notices.push_back(std::to_string(extension) + " black " + test_text::text(number));
    };
    report_hooks.missed_call = [](int extension, int) { account_notices.push_back(std::to_string(extension) + " missed"); };
}

inline void release_account_notices()
{
    report_hooks.send_email = nullptr;
    report_hooks.black_call = nullptr;
    report_hooks.missed_call = nullptr;
}

class Calls : public Accounts {
protected:
    bus_mirror bus;

    void SetUp() override
    {
        Accounts::SetUp();
        // The daemon's start-up does this before the bus runs.
        install_dialog_question_handlers();
    }

    // A binding of the account: its contact and the REGISTER's Call-ID.
    static int bind(account const& a, std::string const& contact, std::string const& call_id)
    {
        int const r = registrations.add_row(false);
        registrations.set(r, registrations_tuser, num(a.user), false, false);
        registrations.set(r, registrations_fuser, num(a.user), false, false);
        registrations.set(r, registrations_contact, S(contact), false, false);
        registrations.set(r, registrations_callid, S(call_id), true, false);
        return r;
    }
    static void password(account const& a, char const* pw) { extensions.set(a.row, extensions_sip_password, str(pw), true, false); }

    // A 1xx to 6xx of the leg as its phone would send it.
    std::vector<bus_record> response(std::string const& leg, int code, std::string const& redirect = "")
    {
        return bus.ask("DialogResponse",
            {{"Call-ID", leg}, {"CSeq", "1"}, {"Code", std::to_string(code)}, {"Method", "INVITE"},
                {"State", "sendrecv"}, {"Redirect", redirect}, {"Explanation", ""}, {"HasSdp", "false"}});
    }
    // The named timer of the call "17" expires; its prompt list ends.
    std::vector<bus_record> timer(std::string const& name)
    {
        return bus.ask("DialogTimoutReport", {{"Call-ID", "17"}, {"Arg1", name}, {"Arg2", ""}});
    }
    std::vector<bus_record> eof() { return bus.ask("DialogEOF", {{"Call-ID", "17"}}); }

    // The code and reason of the last SetDialogState to the leg.
    static std::string last_state(std::vector<bus_record> const& down, std::string const& id = "17")
    {
        std::string r;
        for (auto const& m : named(down, "SetDialogState"))
            if (m.field("CallID") == id)
                r = m.field("StateCode") + " " + m.field("StateReason");
        return r;
    }
    // The last prompt list played to the call "17".
    static std::string played(std::vector<bus_record> const& down)
    {
        std::string r;
        for (auto const& m : named(down, "SetDialogState"))
            if (m.field("CallID") == "17" && !m.field("PlayFile").empty())
                r = m.field("PlayFile");
        return r;
    }
    // The timers armed, by name, with their milliseconds.
    static std::map<std::string, std::string> timers(std::vector<bus_record> const& down)
    {
        std::map<std::string, std::string> out;
        for (auto const& m : named(down, "SetDialogTimeout"))
            out[m.field("Arg1")] = m.field("Expires");
        return out;
    }

    // The messages of one name among those that came down.
    static std::vector<bus_record> named(std::vector<bus_record> const& down, std::string const& name)
    {
        std::vector<bus_record> out;
        for (auto const& r : down)
            if (r.name == name)
                out.push_back(r);
        return out;
    }
};

} // namespace callcontrol_test
