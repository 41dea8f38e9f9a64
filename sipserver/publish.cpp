#include "sipserver/publish.h"

#include "bus/dispatch.h"
#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/ssoap_vocab.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_text.h"
#include "runtime/locks.h"
#include "sip/sip_message.h"
#include "sipserver/policy.h"
#include "sipserver/regserv.h"
#include "sipserver/sip_send.h"

std::map<str, publisher> publishers;

using utils::own_copy;

namespace {

str const h_sip_etag("SIP-ETag");
str const h_sip_if_match("SIP-If-Match");
str const publish_h_event("Event");
str const h_event_compact("o");
// A publication that never proves its credentials lasts one transaction; a
// proven one without Expires the usual hour of RFC 3903.
constexpr int unproven_seconds = 32;
constexpr int default_seconds = 3600;
constexpr int max_seconds = 86400;


void publish_answer(sip_message const& request, int code, char const* reason)
{
    sip_message response(code, str(reason), request);
    send_packet(response);
}

void expire_publisher(str const& index) { erase_publisher(index); }

} // namespace

str publisher::get_index(sip_message const& request)
{
    sip_uri const& uri = request.to.addr_spec();
    return uri.get_user() + str("@") + uri.get_host();
}

void publisher::refresh(int seconds)
{
    expiry.callback(sip_thread_queue, rtimestamp::s2ticks(seconds),
        callback_argument(static_cast<void (*)(str const&)>(&expire_publisher), index));
}

bool publisher::apply_security_policy(sip_message& request)
{
    // The realm is the host the device published to. An account without a
    // password is never taken as proven here, whatever the settings say for
    // registrations: a random secret no answer can match stands in for it.
    if (request.authenticated)
        return false;
    str const realm = request.request_uri.get_host();
    str const secret = password.empty() ? utils::bin2hex(utils::generate_randbin(16), false) : password;
    return check_md5(request, nonces, realm, user, secret);
}

void publisher::send_response(sip_message& request)
{
    int requested = -1;
    if (request.expires.is_number())
        requested = request.expires.value();
    if (requested > max_seconds)
        requested = max_seconds;
    if (requested >= 0)
        refresh(requested);
    else if (!credentials)
        refresh(default_seconds);
    credentials = true;
    // Every answered PUBLISH gets a tag of its own (RFC 3903 6), from the
    // kernel's generator: a guessable tag would let a stranger refresh.
    entity_tag = utils::generate_randpat(16);
    if (!request.other_bodies.empty() || !request.content_type.empty()) {
        event = own_copy(request.get_other_header(publish_h_event, h_event_compact));
        content_type = own_copy(request.content_type);
        body = request.other_bodies.empty() ? str() : own_copy(request.other_bodies.front());
    }
    sip_message response(200, str("Ok"), request);
    response.add_other_header(h_sip_etag, entity_tag);
    response.expires = str::sprintf("%d", str::arg_int(expiry.pending() ? std::max(expiry.seconds(), 0) : 0));
    send_packet(response);
    if (requested == 0)
        erase_publisher(index);
}

void publisher::set_password(str const& index, str const& user, str const& password)
{
    srv_run_mutex.must_own("publisher::set_password");
    auto it = publishers.find(index);
    if (it == publishers.end()) {
        if (int(publishers.size()) >= max_publishers)
            return;
        it = publishers.emplace(own_copy(index), publisher()).first;
        it->second.index = it->first;
        it->second.refresh(unproven_seconds);
    }
    publisher& p = it->second;
    p.user = own_copy(user);
    p.password = own_copy(password);
    std::unique_ptr<sip_message> held = std::move(p.held);
    if (!held)
        return;
    if (!p.apply_security_policy(*held))
        p.send_response(*held);
}

void handle_publish(sip_message& request)
{
    srv_run_mutex.must_own("handle_publish");
    str const to_user = request.to.addr_spec().get_user();
    str const to_host = request.to.addr_spec().get_host();
    if (to_user.empty() || to_host.empty()) {
        publish_answer(request, 404, "Not Found");
        return;
    }
    // The publication acts for the To account, whose credentials are asked
    // for: a request already proven as another identity does not speak for it.
    if (request.authenticated && !(request.from.addr_spec().get_user() == to_user &&
                                     request.from.addr_spec().get_host().icmp(to_host))) {
        publish_answer(request, 403, "Forbidden");
        return;
    }
    str const index = publisher::get_index(request);
    auto it = publishers.find(index);
    str const if_match = request.get_other_header(h_sip_if_match, str());
    if (!if_match.empty() && (it == publishers.end() || !it->second.credentials || it->second.entity_tag != if_match)) {
        publish_answer(request, 412, "Conditional Request Failed");
        return;
    }
    if (it == publishers.end()) {
        if (int(publishers.size()) >= max_publishers) {
            log_msg(log_group::sip, 4, str("PUBLISH refused: too many publications"));
            publish_answer(request, 503, "Service Unavailable");
            return;
        }
        it = publishers.emplace(own_copy(index), publisher()).first;
        it->second.index = it->first;
        it->second.refresh(unproven_seconds);
    }
    publisher& p = it->second;
    if (p.user.empty() && p.password.empty()) {
        // The credentials come back as SendPassword; a later PUBLISH replaces
        // the one waiting, and its retransmissions come back here.
        bool const asked = p.held != nullptr;
        p.held = std::make_unique<sip_message>(request);
        if (!asked)
            soap_request_password(index, to_user, to_host);
        return;
    }
    if (p.apply_security_policy(request))
        return;
    p.send_response(request);
}

void erase_publisher(str const& index)
{
    auto it = publishers.find(index);
    if (it != publishers.end())
        publishers.erase(it);
}

bool published_state(str const& index, str& event, str& content_type, str& body)
{
    auto it = publishers.find(index);
    if (it == publishers.end() || !it->second.credentials)
        return false;
    event = it->second.event;
    content_type = it->second.content_type;
    body = it->second.body;
    return true;
}

void soap_request_password(str const& index, str const& user, str const& domain)
{
    using namespace ssoap;
    str b = c_soap_request_password_start;
    bus_add_text(b, c_index_start, c_index_end, index);
    bus_add_text(b, c_user_start, c_user_end, user);
    bus_add_text(b, c_domain_start, c_domain_end, domain);
    b += c_soap_request_password_end;
    soap_send_request(b);
}

void publish_send_password(str const& body)
{
    publisher::set_password(bus_field(body, str("Index")), bus_field(body, str("Username")),
        bus_field(body, str("Password")));
}

void registrar_set_password(str const& body)
{
    str const id = bus_field(body, str("ID"));
    auto it = reg_ins.find(id);
    if (it == reg_ins.end())
        return;
    // Realm, user name and trusted list stay as the policy set them.
    it->second->password = own_copy(bus_field(body, str("Password")));
}

void install_publish_bus_handlers()
{
    bus_install(ssoap::c_soap_send_password, &publish_send_password);
    bus_install(ssoap::c_soap_set_password, &registrar_set_password);
}
