// CSTA elements of an application through the element handlers, as a web
// port hands them on: an application session of the user 40@one.test (no
// domain administrator) is started with its password, then each element of
// the input goes to its service. The domain holds a second account and a
// second domain one more. Properties: every answer is one whole XML
// element; a monitor started, or a device's information given, is only of
// the session's own account; an element after StopApplicationSession finds
// no session. The session and its monitors end with each input.

#include <cstddef>
#include <cstdint>

#include "accounts/domain.h"
#include "cti/csta.h"
#include "cti/csta_vocab.h"
#include "db/tables.h"
#include "foundation/xml_utils.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_tables.h"
#include "web/http.h"

namespace {

int csta_own_account = 0;

int csta_account(int domain, char const* name, char const* web_password)
{
    int const u = users.add_row(false);
    users.set(u, users_domain, str::sprintf("%d", str::arg_int(domain)), false, false);
    users.set(u, users_type_name, str("extensions"), false, false);
    int const e = extensions.add_row(false);
    users.set(u, users_type_index, str::sprintf("%d", str::arg_int(e)), false, false);
    extensions.set(e, extensions_web_password, str(web_password), false, false);
    int const a = user_alias.add_row(false);
    user_alias.set(a, user_alias_user, str::sprintf("%d", str::arg_int(u)), false, false);
    user_alias.set(a, user_alias_domain, str::sprintf("%d", str::arg_int(domain)), false, false);
    user_alias.set(a, user_alias_name, str(name), false, false);
    users.set(u, users_alias, str::sprintf("%d", str::arg_int(a)), false, false);
    return u;
}

void csta_set_up()
{
    if (!fuzz_tables("fuzz_csta"))
        return;
    for (int d : {1, 2}) {
        int const a = domain_alias.add_row(false);
        domain_alias.set(a, domain_alias_domain, str::sprintf("%d", str::arg_int(d)), false, false);
        domain_alias.set(a, domain_alias_name, d == 1 ? str("one.test") : str("two.test"), false, false);
    }
    csta_own_account = csta_account(1, "40", "csta-web-40");
    csta_account(1, "41", "csta-web-41");
    csta_account(2, "50", "csta-web-50");
}

str const csta_login("<StartApplicationSession><applicationInfo><applicationID>fuzz</applicationID>"
                     "<applicationSpecificInfo><SessionLoginInfo><userName>40</userName>"
                     "<password>csta-web-40</password><domain>one.test</domain></SessionLoginInfo>"
                     "</applicationSpecificInfo></applicationInfo>"
                     "<requestedSessionDuration>60</requestedSessionDuration></StartApplicationSession>");

// One element through its service, as the web port does; the answer.
str csta_one(str const& segment, str& state)
{
    xml_tree const tree(segment, true);
    str const name = element_local_name(tree.get_name());
    if (name.empty())
        return str();
    int status = 200;
    str status_text, devices, response;
    cti::csta_request(csta_service_index(name), str(), tree.get_body(), status, status_text, devices, response,
        state, 0);
    return response;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 8192)
        return 0;
    csta_set_up();
    str state;
    csta_one(csta_login, state);
    fuzz_expect(!state.empty(), "the application session starts");
    str const session = state;
    str text(data, int(size));
    bool stopped = false;
    for (int elements = 0; elements < 64; elements++) {
        text = text.lstrip(str::lws);
        str const segment = xml_tree::get_first_segment(text);
        if (segment.empty())
            break;
        xml_tree const tree(segment, true);
        str const name = element_local_name(tree.get_name());
        str const response = csta_one(segment, state);
        if (response.empty())
            continue;
        xml_tree const answer(response, true);
        str const answered = element_local_name(answer.get_name());
        fuzz_expect(!answered.empty(), "an answer is an element", segment, response);
        bool const refused = answered.find(str("Error")) >= 0 || response.find(str("<operation>")) >= 0 ||
            response.find(str("Error")) >= 0;
        if (stopped && state == session)
            fuzz_expect(refused || name == str("StartApplicationSession"), "a stopped session serves nothing",
                segment, response);
        if (refused)
            continue;
        auto const top = cti::csta_children(tree.get_body());
        str device;
        if (name == str("MonitorStart"))
            device = cti::csta_text(cti::csta_children(cti::csta_child(top, cti::csta_monitor_object)), cti::csta_device_object);
        else if (name == str("GetLogicalDeviceInformation"))
            device = cti::csta_text(top, cti::csta_device);
        if (!device.empty()) {
            int const account = find_user(device, false);
            fuzz_expect(account == csta_own_account, "another account's device served", segment, response);
        }
        if (name == str("StopApplicationSession") && state == session)
            stopped = !cti::csta_text(top, cti::csta_session_id).empty() &&
                cti::csta_text(top, cti::csta_session_id) == session;
    }
    cti::remove_session(session);
    if (state != session)
        cti::remove_session(state);
    return 0;
}
