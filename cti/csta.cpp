#include "cti/csta.h"

#include "cti/csta_services.h"
#include "cti/csta_vocab.h"

#include <set>
#include <vector>

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "callcontrol/pending.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/callback.h"
#include "foundation/timeout.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/xml_utils.h"
#include "sip/from_to_spec.h"
#include "sipserver/blackwhite.h"
#include "web/http.h"
#include "web/web_hooks.h"

namespace cti {

namespace {

str const xsi_ns("http://www.w3.org/2001/XMLSchema-instance");
str const declaration_lower("<?xml version=\"1.0\" encoding=\"utf-8\"?>");

str csta_x(str const& value) { return xml_tree::txt2xml(value); }

// An application session. Kept apart from the web's sessions: its id
// opens nothing on the web.
struct application_session {
    int account = 0;
    int domain = 0;
    bool domain_admin = false;
    str login_name;
    int link = 0; // the connection that started it (csta_link_send)
    timeout expiry;
};
std::map<str, application_session> csta_sessions;

std::map<int, str> monitor_cross_ref_ids;
std::map<int, str> session_map;
// Device lists asked for and not yet sent: service cross-reference id to
// the application session.
std::map<str, str> pending_lists;

str invoke_of(str const& prefix) { return prefix.length() >= 8 ? prefix.substr(4, 4) : str("0000"); }

str root(str const& decl, char const* name, str const& ns, str const& content)
{
    return decl + str("<") + str(name) + str(" xmlns=\"") + ns + str("\">") + content + str("</") + str(name) + str(">");
}

str session_root(char const* name, str const& content)
{
    return csta_declaration + str("<") + str(name) + str(" xmlns=\"") + csta_session_ns + str("\" xmlns:xsi=\"") + xsi_ns +
        str("\">") + content + str("</") + str(name) + str(">");
}

str empty_list(char const* name, std::initializer_list<char const*> items, bool blank)
{
    str out = str("<") + str(name) + str(">");
    for (char const* item : items)
        out += str("<") + str(item) + str(blank ? " />" : "/>");
    return out + str("</") + str(name) + str(">");
}


int session_ceiling()
{
    str const setting = ctrl_read_registry(ctrl_settings::nat_tcp);
    return setting.empty() ? 180 : setting.value();
}

int session_duration(str const& requested)
{
    int const ceiling = session_ceiling();
    int duration = requested.empty() ? ceiling : requested.value();
    if (duration > ceiling)
        duration = ceiling;
    return duration < 0 ? 0 : duration;
}

void arm(application_session& s, str const& id, int seconds)
{
    s.expiry.callback(http_thread_queue, rtimestamp::s2ticks(seconds), callback_argument(&remove_session, id));
}

// The connection's own live session, or null: every service but the start
// of a session needs one.
application_session* live_session(str const& csta_state, int link)
{
    if (csta_state.empty())
        return nullptr;
    auto const it = csta_sessions.find(csta_state);
    if (it == csta_sessions.end() || it->second.link != link)
        return nullptr;
    return &it->second;
}

// 0 when the account is the session's, or of its domain for a domain
// administrator; else the error to answer (no other domain is revealed).
str refusal(application_session const& s, int account, str const& unknown)
{
    if (account == 0 || get_domain(account) != s.domain)
        return unknown;
    if (account != s.account && !s.domain_admin)
        return csta_privilege_violation;
    return str();
}

void error(str const& invoke, str const& operation, int& status, str& status_text, str& response)
{
    status = 500;
    status_text = operation;
    response = csta_add_response_header(invoke, csta_error_response(operation));
}

void start_application_session(
    str const& invoke, str const& body, str& response, str& csta_state, int link)
{
    auto const top = csta_children(body);
    auto const app = csta_children(csta_child(top, csta_application_info));
    auto const specific = csta_children(csta_child(app, csta_application_specific_info));
    auto const login = csta_children(csta_child(specific, csta_session_login_info));
    str const user = csta_text(login, csta_user_name);
    str const password = csta_text(login, csta_password);
    str const domain_name = csta_text(login, csta_domain);
    str const app_id = csta_text(app, csta_application_id);
    str const requested = csta_text(top, csta_requested_session_duration);
    log_msg(log_group::app, 8,
        str::sprintf("CSTA: StartApplicaitonSession Request from %s@%s, App id=%s, invoke id=%s, timeout=%s",
            str::arg_str(user), str::arg_str(domain_name), str::arg_str(app_id), str::arg_str(invoke),
            str::arg_str(requested)));
    int const domain = domain_name.empty() ? 0 : find_domain(domain_name);
    int const account = domain != 0 && !user.empty() ? find_user(domain, user, false) : 0;
    str const web_pass = account != 0 ? get_extension_parm(account, extensions_web_password) : str();
    if (user.empty() || web_pass.empty() || password != web_pass) {
        log_msg(log_group::app, 5,
            str::sprintf("CSTA: StartApplicaitonSession Request failed for %s@%s, App id=%s, invoke id=%s, timeout=%s",
                str::arg_str(user), str::arg_str(domain_name), str::arg_str(app_id), str::arg_str(invoke),
                str::arg_str(requested)));
        // The answer came over an open TCP connection: a guess from that
        // address, counted like a wrong web password.
        authentication_result(rtimestamp::now_quick(), csta_link_address(link), false, user, str("csta"));
        response = csta_add_response_header(invoke, csta_error_response(csta_server_resources_busy));
        return;
    }
    authentication_result(rtimestamp::now_quick(), csta_link_address(link), true, user, str("csta"));
    str id;
    do
        id = utils::generate_randpat(20);
    while (csta_sessions.count(id));
    application_session& s = csta_sessions[id];
    s.account = account;
    s.domain = get_domain(account);
    s.domain_admin = get_extension_parm(account, extensions_admin) == "true";
    s.login_name = user;
    s.link = link;
    int const duration = session_duration(requested);
    arm(s, id, duration);
    csta_state = id;
    response = csta_add_response_header(
        invoke, csta_start_application_success(id, CSTA_PROTOCOL_VERSION, decimal(duration)));
}

void stop_application_session(
    str const& invoke, str const& body, str& response, application_session const& caller, int link)
{
    auto const top = csta_children(body);
    str const id = csta_text(top, csta_session_id);
    log_msg(log_group::app, 8,
        str::sprintf("CSTA: StopApplicaitonSession Request from invoke id=%s, session id%s", str::arg_str(invoke),
            str::arg_str(id)));
    // A session of this connection, or one the same login left behind on
    // a connection the exchange has not yet seen closed (taken over).
    auto const it = csta_sessions.find(id);
    if (it != csta_sessions.end() && (it->second.link == link || it->second.account == caller.account))
        remove_session(id);
    response = csta_add_response_header(invoke, csta_stop_application_success());
}

void reset_application_session_timer(
    str const& invoke, str const& body, int& status, str& status_text, str& response, int link)
{
    auto const top = csta_children(body);
    str const id = csta_text(top, csta_session_id);
    log_msg(log_group::app, 8,
        str::sprintf("CSTA: ResetApplicationSessionTimer Request from invoke id=%s, session id=%s",
            str::arg_str(invoke), str::arg_str(id)));
    auto const it = csta_sessions.find(id);
    if (it == csta_sessions.end() || it->second.link != link) {
        error(invoke, csta_invalid_session_id, status, status_text, response);
        return;
    }
    it->second.expiry.clear();
    int const duration = session_duration(csta_text(top, csta_requested_session_duration));
    arm(it->second, id, duration);
    response = csta_add_response_header(invoke, csta_reset_application_session_timer_success(decimal(duration)));
}

void monitor_start(str const& invoke, str const& body, int& status, str& status_text, str& response,
    application_session const& s, str const& session_id)
{
    auto const top = csta_children(body);
    str const device = csta_text(csta_children(csta_child(top, csta_monitor_object)), csta_device_object);
    int const account = device.find(str("@")) > 0 ? find_user(device, false) : 0;
    str const refused = refusal(s, account, csta_invalid_monitor_object);
    if (!refused.empty()) {
        log_msg(log_group::app, 6,
            str::sprintf("CSTA: Monitor Start Request failed for device obj=%s, need user@domain", str::arg_str(device)));
        error(invoke, refused, status, status_text, response);
        return;
    }
    int id;
    do
        id = utils::rand() & 0x7fffffff;
    while (id == 0 || monitor_cross_ref_ids.count(id));
    monitor_cross_ref_ids[id] = device;
    log_msg(log_group::app, 8, str::sprintf("Adding device %s with xref id %d", str::arg_str(device), str::arg_int(id)));
    session_map[id] = session_id;
    response = csta_add_response_header(invoke, csta_monitor_start_success(id));
}

void monitor_stop(str const& invoke, str const& body, int& status, str& status_text, str& response,
    str const& session_id)
{
    int const id = csta_text(csta_children(body), csta_monitor_cross_ref_id).value();
    auto const it = session_map.find(id);
    // A monitor is stopped only by the application that started it.
    if (!monitor_cross_ref_ids.count(id) || it == session_map.end() || it->second != session_id) {
        error(invoke, csta_invalid_monitor_crossref_id, status, status_text, response);
        return;
    }
    monitor_cross_ref_ids.erase(id);
    session_map.erase(it);
    response = csta_add_response_header(invoke, csta_monitor_stop_success());
}

void drop_session_monitors(str const& id)
{
    for (auto it = session_map.begin(); it != session_map.end();)
        if (it->second == id) {
            monitor_cross_ref_ids.erase(it->first);
            it = session_map.erase(it);
        } else {
            ++it;
        }
}

str party(str const& header)
{
    from_to_spec const spec(header);
    str const user = spec.addr_spec().get_user();
    str const host = spec.addr_spec().get_host();
    int const domain = host.empty() ? 0 : find_domain(host);
    if (domain != 0)
        return get_display_number(domain, user) + str("@") + host;
    return get_display_number(0, user);
}

str wrapped(str const& wrapper, str const& inner)
{
    return str("<") + wrapper + str(">") + inner + str("</") + wrapper + str(">");
}

str connection(str const& wrapper, str const& call_id, str const& device)
{
    return wrapped(wrapper, csta_element(csta_call_id, call_id) + csta_element(csta_device_id, device));
}

str device_ref(str const& wrapper, str const& device)
{
    return wrapped(wrapper, csta_element(csta_device_identifier, device));
}

void send_event(int monitor, str const& name, str const& content)
{
    if (monitor == 0)
        return;
    str const doc = str("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><") + name + str(" xmlns=\"") + csta_ed4 +
        str("\">") + wrapped(csta_monitor_cross_ref_id, decimal(monitor)) + content + str("</") + name + str(">");
    str const session_id = find_csta_session(monitor);
    if (!session_id.empty())
        csta_send_event(session_id, csta_add_response_header(csta_event_invoke_id, doc));
}

str last_redirection(char const* empty_element)
{
    return wrapped(csta_last_redirection_device, str("<") + str(empty_element) + str(" />"));
}

void delivered(int m, str const& device, str const& calling, str const& called, str const& call_id, bool alerting)
{
    send_event(m, csta_delivered_ev,
        connection(csta_connection, call_id, device) + device_ref(csta_alerting_device, called) +
            device_ref(csta_calling_device, calling) + device_ref(csta_called_device, called) +
            last_redirection("notKnown") +
            csta_element(csta_local_connection_info, str(alerting ? "alerting" : "connected")) +
            csta_element(csta_cause, str("normal")));
}

void forwarding(int m, str const& device, str const& type, str const& destination, int ring_count)
{
    str content = device_ref(csta_device, device) + csta_element(csta_forwarding_type, type) +
        csta_element(csta_forward_status, str(destination.empty() ? "false" : "true")) +
        csta_element(csta_forward_to, destination);
    if (type == csta_forward_noans)
        content += csta_element(csta_ring_count, decimal(ring_count));
    send_event(m, csta_forwarding_ev, content);
}

} // namespace

str csta_add_response_header(str const& invoke_id, str const& message) { return csta_frame(invoke_id, message); }

std::map<str, str> csta_children(str const& body)
{
    std::map<str, str> out;
    str rest = body;
    while (!rest.empty()) {
        str const segment = xml_tree::get_segment(rest);
        xml_tree const tree(segment, true);
        str const name = element_local_name(tree.get_name());
        if (!name.empty())
            out[name.tolower()] = tree.get_body();
    }
    return out;
}

str csta_child(std::map<str, str> const& children, str const& name)
{
    auto const it = children.find(name.tolower());
    return it == children.end() ? str() : it->second;
}

str csta_text(std::map<str, str> const& children, str const& name)
{
    return xml_tree::xml2txt(csta_child(children, name));
}

str csta_element(str const& name, str const& value)
{
    return str("<") + name + str(">") + csta_x(value) + str("</") + name + str(">");
}

str csta_positive_response(str const& name)
{
    return csta_declaration + str("<") + csta_x(name) + str(" xmlns=\"") + csta_ed4 + str("\"/>");
}

str csta_error_response(str const& operation)
{
    return root(csta_declaration, "CSTAErrorCode", csta_ed4, csta_element(csta_operation, operation));
}

str csta_get_switching_function_devices_response(str const& id)
{
    return root(declaration_lower, "GetSwitchingFunctionDevicesResponse", csta_ed4, csta_element(csta_service_cross_ref_id, id));
}

str csta_monitor_start_success(int id)
{
    return session_root("MonitorStartResponse",
        csta_element(csta_monitor_cross_ref_id, decimal(id)) +
            str("<actualMonitorMediaClass><voice>true</voice><im>true</im></actualMonitorMediaClass>"));
}

str csta_monitor_stop_success()
{
    return csta_declaration + str("<MonitorStopResponse xmlns=\"") + csta_session_ns + str("\" xmlns:xsi=\"") + xsi_ns +
        str("\" />");
}

str csta_get_snapshot_device_response()
{
    return root(declaration_lower, "SnapshotDeviceResponse", csta_ed4,
        str("<crossRefIDorSnapshotData><snapshotData /></crossRefIDorSnapshotData>"));
}

str csta_get_features_response()
{
    return session_root("GetCSTAFeaturesResponse",
        str("<supportedServices>") +
            empty_list("capExchangeServList", {"getSwitchingFunctionCaps", "getSwitchingFunctionDevices"}, false) +
            empty_list("systemStatServList", {"requestSystemStatus", "systemStatus"}, false) +
            empty_list("monitoringServList", {"monitorStart", "monitorStop"}, false) +
            empty_list("snapshotServList", {"snapshotDevice"}, false) +
            empty_list("callControlServList",
                {"answerCall", "clearConnection", "deflectCall", "holdCall", "makeCall", "retrieveCall",
                    "singleStepTransfer"},
                false) +
            str("</supportedServices><supportedEvents>") +
            empty_list("callControlEvtsList",
                {"connectionCleared", "delivered", "diverted", "established", "failed", "held", "netwReached",
                    "retrieved", "serviceInitiated", "transferred"},
                false) +
            str("</supportedEvents>"));
}

str csta_get_switching_function_caps_response()
{
    str content("<switchingSubDomainName>CtiServer</switchingSubDomainName><manufacturerName>Corvane</manufacturerName>"
                "<profiles><basicTelephonyProfile>true</basicTelephonyProfile></profiles><deviceIDFormat/>"
                "<swDomainFeatures/><swAppearanceAddressability/><swAppearanceTypes/>"
                "<ignoreUnsupportedParameters>ignoreParameters</ignoreUnsupportedParameters>"
                "<connectionView>fixed</connectionView><maxLengthParameters>");
    for (char const* name : {"accountInfo", "authCode", "agentID", "agentPassword", "callIDInConnectionID",
             "correlatorData", "privateData", "deviceIdentifiers", "userData", "buttonLabel", "lampLabel",
             "charactersToSend"})
        content += str("<") + str(name) + str(">128</") + str(name) + str(">");
    content += str("</maxLengthParameters>");
    return root(csta_declaration, "GetSwitchingFunctionCapsResponse", csta_ed4, content);
}

str csta_stop_application_success()
{
    return csta_declaration + str("<StopApplicationSessionPosResponse xmlns=\"") + csta_session_ns + str("\" xmlns:xsi=\"") +
        xsi_ns + str("\" />");
}

str csta_reset_application_session_timer_success(str const& duration)
{
    return session_root("ResetApplicationSessionTimerPosResponse", csta_element("actualSessionDuration", duration));
}

str csta_start_application_success(str const& session_id, str const& version, str const& duration)
{
    return session_root("StartApplicationSessionPosResponse",
        csta_element(csta_session_id, session_id) + csta_element(str("actualProtocolVersion"), version) +
            csta_element("actualSessionDuration", duration));
}

void assemble_device_list(int domain, std::map<str, int>& devices)
{
    for (int account : users.search_list(
             users_domain, decimal(domain), users_type_name, str("extensions"), 2147483647, 0, false)) {
        str const canonical = get_canonical_useratdomain(account);
        int const at = canonical.find(str("@"));
        devices[at >= 0 ? canonical.leftstr(at) : canonical] = account;
    }
}

std::vector<str> csta_switching_function_devices(str const& id, int domain, int only_account)
{
    std::map<str, int> devices;
    assemble_device_list(domain, devices);
    str const domain_name = domains.get(domain, domains_name);
    std::vector<str> items;
    for (auto const& [name, account] : devices)
        if (only_account == 0 || account == only_account)
            items.push_back(
                wrapped(csta_device, csta_element(csta_device_id, name + str("@") + domain_name)));
    // A long list goes in segments, each within the 16-bit frame length.
    std::vector<str> docs;
    auto document = [&id](str const& list, bool last) {
        return csta_declaration + str("<SwitchingFunctionDevices xmlns=\"") + csta_ed4 + str("\">") +
            csta_element(csta_service_cross_ref_id, id) + str("<lastSegment>") + str(last ? "true" : "false") +
            str("</lastSegment><deviceList>") + list + str("</deviceList></SwitchingFunctionDevices>");
    };
    int const room = csta_max_frame - 8 - document(str(), false).length();
    str list;
    for (str const& item : items) {
        if (list.length() + item.length() > room && !list.empty()) {
            docs.push_back(document(list, false));
            list = str();
        }
        if (item.length() <= room)
            list += item;
    }
    docs.push_back(document(list, true));
    return docs;
}

str csta_get_logical_device_info_response(int account)
{
    std::set<int> const regs = get_registrations(account, str());
    bool kelo = false;
    str others;
    str const canonical = get_canonical_useratdomain(account);
    for (int reg : regs) {
        if (registrations.get(reg, registrations_user_agent).leftstr(4) == "kelo")
            kelo = true;
        str const instance = registrations.get(reg, registrations_instance);
        if (instance.empty())
            others += csta_element(csta_device_id, canonical);
        else
            others += csta_element(csta_device_id,
                canonical + str(";instance=") +
                    (instance.length() > 11 ? instance.substr(10, instance.length() - 11) : str()));
    }
    bool const physical = !regs.empty();
    str content = str("  <deviceCategory>station</deviceCategory>") +
        csta_element("hasPhysicalElement", str(physical ? "true" : "false")) + str("<logDevServList>") +
        empty_list("callControlServList",
            {"acceptCall", "alternateCall", "answerCall", "callBack", "clearConnection", "consultationCall",
                "holdCall", "makeCall", "reconnectCall", "retrieveCall"},
            true) +
        str("<callAssociatedServList></callAssociatedServList>") +
        empty_list("logicalServList", {"getDoNotDisturb", "getForwarding", "setDoNotDisturb", "setForwarding"}, true) +
        str("</logDevServList><logDevEvtsList>") +
        empty_list("callControlEvtsList",
            {"connectionCleared", "delivered", "established", "held", "offered", "originated", "serviceInitiated"},
            true) +
        str("<callAssociatedEvtsList></callAssociatedEvtsList>") +
        empty_list("logicalEvtsList", {"doNotDisturb", "forwarding"}, true) + str("</logDevEvtsList>") +
        empty_list("deviceMaintEvtsList", {"backInService", "outOfService"}, true) +
        str("<otherPhysicalDeviceList>") + others + str("</otherPhysicalDeviceList>") +
        csta_element("appearanceAddressable", str(physical && kelo ? "true" : "false")) +
        str("<appearanceType>selectedStandard</appearanceType>");
    return root(declaration_lower, "GetLogicalDeviceInformationResponse", csta_ed4, content);
}

std::vector<int> get_monitor_ids(str const& device)
{
    std::vector<int> ids;
    for (auto const& [id, watched] : monitor_cross_ref_ids)
        if (watched.icmp(device))
            ids.push_back(id);
    return ids;
}

str find_csta_session(int id)
{
    auto const it = session_map.find(id);
    return it == session_map.end() ? str() : it->second;
}

void csta_send_event(str const& session_id, str const& frame)
{
    auto const it = csta_sessions.find(session_id);
    if (it == csta_sessions.end() || !csta_link_send(it->second.link, frame))
        log_msg(log_group::app, 5,
            str::sprintf("CSTA: Invalid or no session to send event %s", str::arg_str(frame.substr(8))));
}

void remove_session(str const& session_id)
{
    log_msg(log_group::web, 8, str::sprintf("CSTA: Remove HTTP session %s", str::arg_str(session_id)));
    auto const it = csta_sessions.find(session_id);
    if (it == csta_sessions.end()) {
        log_msg(log_group::app, 8, str::sprintf("CSTA: Invalid session id=%s", str::arg_str(session_id)));
        return;
    }
    csta_sessions.erase(it);
    // Its monitors would only ever drop their events.
    drop_session_monitors(session_id);
    for (auto p = pending_lists.begin(); p != pending_lists.end();)
        p = p->second == session_id ? pending_lists.erase(p) : std::next(p);
}

void csta_link_closed(int link)
{
    // Nothing could reach the application any more: its sessions end now,
    // their monitors with them, rather than at their timers.
    std::vector<str> ended;
    for (auto const& [id, s] : csta_sessions)
        if (s.link == link)
            ended.push_back(id);
    for (str const& id : ended)
        remove_session(id);
}

int csta_sessions_size() { return static_cast<int>(csta_sessions.size()); }

void csta_request(int service, str const& prefix, str const& body, int& status, str& status_text, str& devices,
    str& response, str& csta_state, int link)
{
    str const invoke = invoke_of(prefix);
    auto const svc = csta_service(service);
    if (svc == csta_service::start_application_session) {
        start_application_session(invoke, body, response, csta_state, link);
        return;
    }
    if (service <= 0 || service > int(csta_service::directed_pickup_call)) {
        error(invoke, csta_service_not_supported, status, status_text, response);
        return;
    }
    application_session* s = live_session(csta_state, link);
    if (s == nullptr) {
        error(invoke, csta_invalid_session_id, status, status_text, response);
        return;
    }
    switch (svc) {
    case csta_service::stop_application_session:
        stop_application_session(invoke, body, response, *s, link);
        return;
    case csta_service::reset_application_session_timer:
        reset_application_session_timer(invoke, body, status, status_text, response, link);
        return;
    case csta_service::get_switching_function_caps:
        response = csta_add_response_header(invoke, csta_get_switching_function_caps_response());
        return;
    case csta_service::get_logical_device_info: {
        str const device = csta_text(csta_children(body), csta_device);
        int const account = device.find(str("@")) > 0 ? find_user(device, false) : 0;
        if (!refusal(*s, account, csta_invalid_device_id).empty()) {
            error(invoke, csta_invalid_device_id, status, status_text, response);
            return;
        }
        response = csta_add_response_header(invoke, csta_get_logical_device_info_response(account));
        return;
    }
    case csta_service::get_features:
        response = csta_add_response_header(invoke, csta_get_features_response());
        return;
    case csta_service::get_snapshot_device:
        response = csta_add_response_header(invoke, csta_get_snapshot_device_response());
        return;
    case csta_service::get_switching_function_devices: {
        str id;
        do
            id = utils::generate_randpat(20);
        while (pending_lists.count(id));
        pending_lists[id] = csta_state;
        devices = id;
        response = csta_add_response_header(invoke, csta_get_switching_function_devices_response(id));
        return;
    }
    case csta_service::monitor_start:
        monitor_start(invoke, body, status, status_text, response, *s, csta_state);
        return;
    case csta_service::monitor_stop:
        monitor_stop(invoke, body, status, status_text, response, csta_state);
        return;
    default: {
        csta_caller c;
        c.type = s->domain_admin ? 1 : 2;
        c.domain = s->domain;
        c.account = s->account;
        csta_feature_request(svc, invoke, body, c, status, status_text, response);
        return;
    }
    }
}

void csta_devices_message(str const& id, str& message)
{
    auto const it = pending_lists.find(id);
    if (it == pending_lists.end())
        return;
    auto const s = csta_sessions.find(it->second);
    pending_lists.erase(it);
    if (s == csta_sessions.end())
        return;
    // A user sees the own device; a domain administrator the domain's.
    for (str const& doc :
        csta_switching_function_devices(id, s->second.domain, s->second.domain_admin ? 0 : s->second.account))
        message += csta_add_response_header(csta_event_invoke_id, doc);
}

void notify_csta_application(int leg, str const&, str const& state_in, str const& reason)
{
    int const account = legs.get(leg, leg_extension).value();
    if (account == 0)
        return;
    str const device = get_canonical_useratdomain(account);
    // Every application watching the device hears of it, not only the
    // first to have asked.
    std::vector<int> const monitors = get_monitor_ids(device);
    if (monitors.empty())
        return;
    str const from = legs.get(leg, leg_from);
    str const to = legs.get(leg, leg_to);
    str const call_id = csta_call_id_of(leg);
    str const state = state_in.empty() ? legs.get(leg, leg_state) : state_in;
    // One phone of several that were rung for a call the exchange placed
    // stops ringing when another answers: the device's connection goes on.
    if ((state == "terminated" || state == "idle") && csta_other_phone_connects(leg))
        return;
    bool const inbound = legs.get(leg, leg_inbound) == "true";
    str const calling = party(from);
    str const called = party(to);
    if (log_check_condition(log_group::app, 8))
        log_msg(log_group::app, 8,
            str::sprintf("CSTA: leg=%d, device=%s, inbound=%s, Calling=%s, Called=%s, State=%s, call id = %s",
                str::arg_int(leg), str::arg_str(device), str::arg_cstr(inbound ? "true" : "false"),
                str::arg_str(calling), str::arg_str(called), str::arg_str(state), str::arg_str(call_id)));
    for (int const m : monitors) {
        if (state == "alerting") {
            delivered(m, device, calling, called, call_id, true);
        } else if (state == "ringback") {
            send_event(m, csta_service_initiated_ev,
                connection(csta_initiated_connection, call_id, device) + device_ref(csta_initiating_device, calling) +
                    csta_element(csta_local_connection_info, str("initiated")) +
                    csta_element(csta_cause, str("normal")));
            send_event(m, csta_originated_ev,
                connection(csta_originated_connection, call_id, device) + device_ref(csta_calling_device, calling) +
                    device_ref(csta_called_device, called) +
                    csta_element(csta_local_connection_info, str("connected")) +
                    csta_element(csta_cause, str("normal")));
            delivered(m, device, calling, called, call_id, false);
        } else if (state == "connected") {
            send_event(m, csta_established_ev,
                connection(csta_established_connection, call_id, device) + device_ref(csta_answering_device, called) +
                    device_ref(csta_calling_device, calling) + device_ref(csta_called_device, called) +
                    last_redirection("notKnown") + csta_element(csta_local_connection_info, str("connected")) +
                    csta_element(csta_cause, str("normal")));
        } else if ((state == "terminated" || state == "idle") && reason == "redirected") {
            send_event(m, csta_diverted_ev,
                connection(csta_connection, call_id, device) + device_ref(csta_diverting_device, device) +
                    device_ref(csta_new_destination, legs.get(leg, leg_redirect_num)) +
                    last_redirection("numberDialed") + csta_element(csta_local_connection_info, str("null")) +
                    csta_element(csta_cause, reason));
        } else if (state == "terminated" || state == "idle") {
            send_event(m, csta_connection_cleared_ev,
                connection(csta_dropped_connection, call_id, device) + device_ref(csta_releasing_device, device) +
                    csta_element(csta_local_connection_info, str("null")) +
                    csta_element(csta_cause, str("normalClearing")));
        } else if (state == "onhold" || state == "holding") {
            send_event(m, csta_held_ev,
                connection(csta_held_connection, call_id, device) + device_ref(csta_holding_device, device) +
                    csta_element(csta_cause, str("consultation")));
        }
    }
}

namespace {

// One monitor's event of a setting of the device.
void device_event(int m, int user, str const& device, str const& column, str const& value)
{
    if (column == "dnd") {
        send_event(m, csta_dnd_ev, csta_element(csta_device, device) + csta_element(csta_dnd_on, value));
    } else if (column == "cfa") {
        forwarding(m, device, csta_forward_all, value, 0);
    } else if (column == "cfb") {
        forwarding(m, device, csta_forward_busy, value, 0);
    } else if (column == "cfn") {
        forwarding(
            m, device, csta_forward_noans, value, get_extension_parm(user, extensions_cfn_timeout).value() / 6 + 1);
    } else if (column == "cfn_timeout") {
        str const cfn = get_extension_parm(user, extensions_cfn);
        if (!cfn.empty())
            forwarding(m, device, csta_forward_noans, cfn, value.value() / 6 + 1);
    } else if (column == "REGISTER") {
        send_event(
            m, value == "true" ? csta_back_in_service_ev : csta_out_of_service_ev, device_ref(csta_device, device));
    }
}

} // namespace

void notify_csta_application_non_call(int user, str const& column, str const& value)
{
    // Every registration passes here: with no monitor at all, the device's
    // name is not worth building.
    if (monitor_cross_ref_ids.empty())
        return;
    str const device = get_canonical_useratdomain(user);
    std::vector<int> const monitors = get_monitor_ids(device);
    if (monitors.empty())
        return;
    if (log_check_condition(log_group::app, 8))
        log_msg(log_group::app, 8,
            str::sprintf("CSTA: notifying the %s=%s for %s", str::arg_str(column),
                str::arg_str(value.empty() ? str("empty") : value), str::arg_str(device)));
    for (int const m : monitors)
        device_event(m, user, device, column, value);
}

} // namespace cti

void install_csta()
{
    web_services.csta_request = &cti::csta_request;
    web_services.csta_devices_message = &cti::csta_devices_message;
    web_services.csta_link_closed = &cti::csta_link_closed;
    event_hooks.notify_csta_application_non_call = &cti::notify_csta_application_non_call;
    csta_leg_event = &cti::notify_csta_application;
}
