#pragma once
// Shared by the call-control tests: the account fixture with a bus mirror,
// and the rows a call needs written straight into their tables.

#include <string>
#include <vector>

#include "callcontrol/dialog_reports.h"
#include "tests/accounts/accounts_support.h"
#include "tests/support/bus_mirror.h"

namespace callcontrol_test {

using namespace accounts_test;
using test_support::bus_fields;
using test_support::bus_mirror;
using test_support::bus_record;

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
