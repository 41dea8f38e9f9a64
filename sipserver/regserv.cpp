#include "sipserver/regserv.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "bus/dispatch.h"
#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/ssoap.h"
#include "bus/ssoap_vocab.h"
#include "calllegs/call_port.h"
#include "calllegs/leg_soap.h"
#include "db/config.h"
#include "db/timezones.h"
#include "foundation/parse.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_text.h"
#include "foundation/xml_utils.h"
#include "runtime/locks.h"
#include "security/auth.h"
#include "sip/sip_message.h"
#include "sipserver/blackwhite.h"
#include "sipserver/pbxsrv.h"
#include "sipserver/refer_out.h"
#include "sipserver/policy.h"
#include "sipserver/sip.h"
#include "sipserver/sip_send.h"

long long indexed_bindings_visited = 0;

namespace {

// Bindings by the hash of a key text (an address-of-record): a lookup visits
// the bindings whose key hashes alike and checks each one's own text. A node
// of three words per binding, where a map of Call-ID sets cost a tree node, a
// set node and a copy of the key. Defined before reg_ins, whose bindings
// leave it as they are destroyed.
class regserv_binding_index {
public:
    void add(size_t hash, reg_in* r) { entries.emplace(hash, r); }
    void remove(size_t hash, reg_in const* r)
    {
        auto [at, end] = entries.equal_range(hash);
        for (; at != end; ++at)
            if (at->second == r) {
                entries.erase(at);
                return;
            }
    }
    template <class F> void visit(size_t hash, F&& f) const
    {
        auto [at, end] = entries.equal_range(hash);
        for (; at != end; ++at) {
            indexed_bindings_visited++;
            f(at->second);
        }
    }
    // Those of the hash that pass the test, in Call-ID order (the order the
    // bindings are kept in).
    template <class F> std::vector<reg_in*> sorted(size_t hash, F&& pass) const
    {
        std::vector<reg_in*> out;
        visit(hash, [&](reg_in* r) {
            if (pass(*r))
                out.push_back(r);
        });
        std::sort(out.begin(), out.end(), [](reg_in const* a, reg_in const* b) { return a->call_id < b->call_id; });
        return out;
    }
    size_t size() const { return entries.size(); }

private:
    std::unordered_multimap<size_t, reg_in*> entries;
};

regserv_binding_index regserv_by_aor;
regserv_binding_index regserv_by_account;

// Never 0, which stands for "not filed".
size_t regserv_key_hash(str const& key)
{
    return std::hash<std::string_view>()(
               std::string_view(reinterpret_cast<char const*>(key.bytes()), size_t(key.length())))
        | 1;
}

} // namespace

std::map<str, std::unique_ptr<reg_in>> reg_ins;
std::map<str, std::set<str>> ipadr2regs;
int reg_in::objects = 0;

namespace {

str const regserv_c_event_compact("o");
str const c_supported_compact("k");
str const c_www_contact("WWW-Contact");
str const c_expires_header("Expires");
str const c_expires_param("expires");
str const c_instance("+sip.instance");
str const c_date_header("Date");
str const c_dialog("dialog");
str const c_x_tapi("x-tapi");
str const c_default_expires("3600");
str const c_at_pbx("@pbx");
str const c_pre_contact("<sip:{x-pre-adr}:{x-pre-port};transport={x-pre-trans}>");
str const regserv_white(" \t\r\n");

// Bounds of a locally answered refresh, refreshed from the settings on every
// request that goes to the call-control half.
int set_min_expires = 30;
int set_max_expires = 360;

bool setting_number(ctrl_settings::setting id, int& value)
{
    str const s = ctrl_read_registry(id);
    if (!s.is_number())
        return false;
    value = s.value();
    return true;
}

str first_body(sip_message const& request)
{
    return request.other_bodies.empty() ? str() : request.other_bodies.front();
}

str event_package(sip_message const& request)
{
    return request.get_other_header(c_event, regserv_c_event_compact).get_field(0, ';').strip(regserv_white).tolower();
}

// The option tags of a comma list, up to the first empty one, before ";".
template <class F> void for_each_option_tag(str const& list, F&& f)
{
    for (int i = 0;; i++) {
        str const element = list.get_field(i, ',');
        if (element.empty())
            return;
        f(element.get_field(0, ';').strip(regserv_white));
    }
}

// The first WWW-Contact URI, replaced by a later https one; else the first
// http(s) Contact text, replaced by a later https one.
str www_contact(sip_message const& request)
{
    str found;
    for (str const& v : request.get_other_headers(c_www_contact, str(), true, ',')) {
        str const uri = from_to_spec(v).addr_spec().serialize();
        if (found.empty() || uri.leftstr(5).icmp(c_https))
            found = uri;
    }
    if (!found.empty())
        return found;
    for (from_to_spec const& c : request.contact) {
        str const scheme = c.addr_spec().get_scheme();
        if (!scheme.icmp(c_http) && !scheme.icmp(c_https))
            continue;
        str const text = c.addr_spec().serialize();
        if (found.empty() || scheme.icmp(c_https))
            found = text;
    }
    return found;
}

bool is_star(from_to_spec const& c) { return c.addr_spec().serialize() == str("*"); }

from_to_spec const* sip_contact(sip_message const& request)
{
    for (from_to_spec const& c : request.contact) {
        str const scheme = c.addr_spec().get_scheme();
        if (scheme.icmp(c_sip) || scheme.icmp(c_sips))
            return &c;
    }
    return nullptr;
}

// The port of a Via's sent-by; 5060 when it names none.
int sent_by_port(str const& via)
{
    str const sent_by = via.get_field(1, ' ').get_field(0, ';').strip(regserv_white);
    int start = 0;
    int const close = sent_by.find(str("]"));
    if (close >= 0)
        start = close + 1;
    str const tail = sent_by.substr(start);
    int const colon = tail.find(str(":"));
    if (colon < 0 || (close < 0 && tail.substr(colon + 1).find(str(":")) >= 0))
        return 5060;
    int const port = tail.substr(colon + 1).value();
    return port > 0 ? port : 5060;
}

sip_connection* connection_named(str const& name)
{
    auto c = sip_connections.find(name);
    return c == sip_connections.end() ? nullptr : &c->second;
}

void reply(sip_message const& request, int code, char const* reason)
{
    sip_message response(code, str(reason), request);
    send_packet(response);
}

// A binding lives for hours; the request or bus message its values were read
// from should not. Values read from them are views that would keep the whole
// text alive: a binding keeps copies in blocks of their own.
using utils::own_copy;

// The binding's copy stays while the value is the same.
void keep(str& field, str const& value)
{
    if (field != value)
        field = own_copy(value);
}

// Texts that thousands of bindings hold alike (the realm of a domain, the
// interface a request came in by): one block for all of them. Only texts
// from the configuration go here, never one a stranger chooses: the set
// never shrinks.
str regserv_shared_text(str const& value)
{
    static std::set<str> texts;
    if (value.empty())
        return str();
    auto found = texts.find(value);
    if (found == texts.end())
        found = texts.insert(own_copy(value)).first;
    return *found;
}

// The digest of the values a refresh is compared by, each with its length so
// that no two lists give the same input.
std::array<unsigned char, 32> values_digest(str const (&values)[reg_in::value_count])
{
    sha256_context c;
    sha256_init(c);
    for (str const& v : values) {
        unsigned int const n = unsigned(v.length());
        unsigned char const length[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
            static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        sha256_update(c, length, 4);
        sha256_update(c, v.bytes(), n);
    }
    std::array<unsigned char, 32> out;
    sha256_final(c, out.data());
    return out;
}

} // namespace

// ---- the index of sources ----

str ipadr2regs_key(transport_type const& transport, ip_port const& source)
{
    return utils::readable_ip(transport, source);
}

void ipadr2regs_add(str const& key, str const& call_id) { ipadr2regs[key].insert(call_id); }

namespace {

// Takes the Call-ID out of the key's set in an index of bindings, and the
// set once it is empty.
void index_remove(std::map<str, std::set<str>>& index, str const& key, str const& call_id)
{
    auto const found = index.find(key);
    if (found == index.end())
        return;
    found->second.erase(call_id);
    if (found->second.empty())
        index.erase(found);
}

} // namespace

void ipadr2regs_remove(str const& key, str const& call_id) { index_remove(ipadr2regs, key, call_id); }

bool carries_binding(ip_port const& peer, bool tls)
{
    auto const from_there = ipadr2regs.find(ipadr2regs_key(transport_type(tls ? 3 : 2), peer));
    if (from_there == ipadr2regs.end())
        return false;
    // Bindings still being admitted, refused or taken back are filed too:
    // an authenticated Expires: 0 costs nothing and binds nothing.
    for (str const& id : from_there->second) {
        auto const r = reg_ins.find(id);
        if (r != reg_ins.end() && r->second->confirmed && r->second->event.empty())
            return true;
    }
    return false;
}

namespace {

// Files the binding under its source, in the block of another binding's
// address from there: a proxy or SBC in front carries thousands of bindings
// from one address, and each request brings a copy of its own.
void regserv_file_source(reg_in& r)
{
    std::set<str>& ids = ipadr2regs[ipadr2regs_key(r.transport, r.source)];
    ids.insert(r.call_id);
    for (str const& id : ids) {
        if (id == r.call_id)
            continue;
        auto const other = reg_ins.find(id);
        if (other != reg_ins.end() && other->second->source.adr == r.source.adr)
            r.source.adr = other->second->source.adr;
        return;
    }
}

} // namespace

// ---- the index of addresses-of-record ----

str aor_key(from_to_spec const& to)
{
    sip_uri const& uri = to.addr_spec();
    return uri.get_user() + str("@") + uri.get_host().tolower();
}

int aor_bindings_size() { return int(regserv_by_aor.size()); }

namespace {

// The Contact URI of an admitted REGISTER binding: the last of its route set.
sip_uri bound_contact(reg_in const& r)
{
    return r.route_set.empty() ? sip_uri() : from_to_spec(r.route_set.back()).addr_spec();
}

// The admitted REGISTER bindings whose To has the address-of-record, and
// that pass the test, in Call-ID order.
template <class F> std::vector<reg_in*> bindings_of_record(str const& key, F&& pass)
{
    return regserv_by_aor.sorted(
        regserv_key_hash(key), [&](reg_in const& r) { return pass(r) && aor_key(from_to_spec(r.to)) == key; });
}

} // namespace

// ---- bindings ----

reg_in::reg_in() { objects++; }

void reg_in::set_from(from_to_spec const& value)
{
    texts_packed = false;
    from = own_copy(value.content());
    // The user's bytes stand in the From text: a view of it, not a block of
    // its own.
    str const user = value.addr_spec().get_user();
    int const at = user.empty() ? -1 : from.find(user);
    from_user = at >= 0 ? from.substr(at, user.length()) : own_copy(user);
    if (account_hash)
        regserv_by_account.remove(account_hash, this);
    account_hash = regserv_key_hash(aor_key(value));
    regserv_by_account.add(account_hash, this);
}

reg_in::~reg_in()
{
    if (aor_hash)
        regserv_by_aor.remove(aor_hash, this);
    if (account_hash)
        regserv_by_account.remove(account_hash, this);
    objects--;
}

reg_in& create_registration(sip_message const& request)
{
    auto r = std::make_unique<reg_in>();
    // One copy of the Call-ID serves the binding and both indexes.
    str const id = own_copy(request.call_id);
    r->source = request.source;
    r->transport = request.transport;
    r->call_id = id;
    r->interface = regserv_shared_text(request.interface);
    reg_in& binding = *r;
    reg_ins.emplace(id, std::move(r));
    regserv_file_source(binding);
    return binding;
}

void reg_in::arm_removal(int seconds)
{
    removal_timer.callback(sip_thread_queue, rtimestamp::s2ticks(seconds),
        callback_argument(&registration_timer_due, call_id));
}

bool reg_in::apply_security_policy(sip_message& request)
{
    if (request.authenticated)
        return false;
    if (check_trusted_ip(request, trusted))
        return true;
    bool const answered = check_md5(request, state().nonces, realm, user, password);
    settle();
    return answered;
}

// A proven request from another address moves the binding there.
void reg_in::move_source(sip_message const& request)
{
    if (transport == request.transport && source == request.source)
        return;
    if (confirmed) {
        str const line = str::sprintf("Source address for %s has changed from %s:%s to %s:%s",
            str::arg_str(request.get_header(str("From"))), str::arg_str(transport.serialize()),
            str::arg_str(utils::readable_ip(source)), str::arg_str(request.transport.serialize()),
            str::arg_str(utils::readable_ip(request.source)));
        log_msg(log_group::registration, 3, line, request.raw);
        if (request.method == m_register)
            soap_admin_email(ctrl_variable_lookup(ctrl_settings::email_address_change),
                str::sprintf("Address change for %s", str::arg_str(request.from.addr_spec().serialize())), line,
                request.raw);
    }
    if (transport.is_reliable())
        if (sip_connection* c = connection_named(utils::readable_ip(source)))
            c->registration_keys.erase(call_id);
    ipadr2regs_remove(ipadr2regs_key(transport, source), call_id);
    source = request.source;
    transport = request.transport;
    regserv_file_source(*this);
}

namespace {

// Settles the binding when a handler returns, whichever way.
struct regserv_settle_guard {
    reg_in& r;
    ~regserv_settle_guard() { r.settle(); }
};

} // namespace

reg_in::pending_state& reg_in::state()
{
    if (!pending)
        pending = std::make_unique<pending_state>();
    return *pending;
}

void reg_in::settle()
{
    if (pending && pending->nonces.empty() && pending->policy_queue.empty() && pending->response_queue.empty() &&
        pending->notify_contexts.empty())
        pending.reset();
}

void reg_in::handle_register_request(sip_message& request, bool take)
{
    // Whatever way the request leaves, what it left waiting stays, and
    // nothing else. The queues are reached through state() each time: a
    // check may settle the binding on the way.
    regserv_settle_guard const settled {*this};
    if (!removal_timer.pending())
        arm_removal(15);
    // A retransmission of a request still waiting for an answer of the
    // call-control half: that answer is on its way. Checked again it would
    // find its nonce spent and be challenged a second time.
    auto same = [&](sip_message const& m) { return m.cseq == request.cseq && m.method == request.method; };
    if (pending &&
        (std::any_of(pending->policy_queue.begin(), pending->policy_queue.end(), same) ||
            std::any_of(pending->response_queue.begin(), pending->response_queue.end(), same)))
        return;

    str const www = www_contact(request);
    from_to_spec const* contact = sip_contact(request);
    // "Contact: *" (travel_forward let it through only alone, with Expires 0)
    bool const remove_all = !contact && request.contact.size() == 1 && is_star(request.contact.front());
    // No Contact at all: a REGISTER that asks what is bound.
    bool const query = request.contact.empty() && request.method == m_register;
    if (!contact && !remove_all && !query) {
        reply(request, 500, "Expecting One Contact");
        return;
    }
    if (request.to.tag().empty())
        request.to.set_tag(utils::generate_randpat(10));
    if (from.empty())
        set_from(request.from);
    if (to.empty())
        to = own_copy(request.to.content());
    if (call_id.empty())
        call_id = own_copy(request.call_id);

    bool const subscribe = request.method == m_subscribe;
    str new_event, new_parameters;
    if (subscribe) {
        str const e = request.get_other_header(c_event, regserv_c_event_compact);
        new_event = e.get_field(0, ';').strip(regserv_white).tolower();
        int const semi = e.find(str(";"));
        new_parameters = semi < 0 ? str() : e.substr(semi + 1).strip(regserv_white);
    }

    if (!policy_received) {
        if (!policy_requested) {
            soap_dialog_request_register_policy(call_id, utils::readable_ip(request.transport, request.source),
                request.from.content(), request.to.content());
            policy_requested = true;
        }
        // Taken when the caller is done with it: a copy of a whole message
        // on every first REGISTER cost more than its parse.
        if (take)
            state().policy_queue.push_back(std::move(request));
        else
            state().policy_queue.push_back(request);
        if (int(state().policy_queue.size()) > reg_queue_limit) {
            log_msg(log_group::sip, 4,
                str::sprintf("Security has %d pending packets", str::arg_int(int(state().policy_queue.size()))));
            state().policy_queue.pop_front();
        }
        return;
    }
    if (!found) {
        // The same challenges and refusals as a known account (the policy
        // gave it credentials no one knows); past them, which takes the
        // password of no account, it is not found.
        if (apply_security_policy(request)) {
            arm_removal(15);
            return;
        }
        reply(request, 404, "Not Found");
        arm_removal(1);
        return;
    }

    if (query) {
        if (apply_security_policy(request)) {
            if (!confirmed)
                arm_removal(15);
            return;
        }
        send_bindings(request);
        // A Call-ID that only asked binds nothing.
        if (!confirmed)
            arm_removal(1);
        return;
    }

    if (remove_all) {
        if (apply_security_policy(request)) {
            if (!confirmed)
                arm_removal(15);
            return;
        }
        // This binding goes by its timer once the answer is sent.
        remove_bindings_of(request.to);
        expires = 0;
        send_ok(request, str());
        return;
    }

    // The values the call-control half is told, from the request alone.
    str const supported = get_header_list(request, c_supported, c_supported_compact);
    str const proxy_require = get_header_list(request, c_proxy_require, str());
    str const agent = request.get_other_header(c_user_agent, str());
    std::vector<from_to_spec> const& prefix = subscribe ? request.record_route : request.path;
    str contact_list;
    for (from_to_spec const& p : prefix) {
        contact_list += p.content();
        contact_list += ',';
    }
    contact_list += contact->content();
    str const instance = subscribe ? str() : contact->extract_parameter(c_instance);
    str const values[value_count] = {utils::readable_ip(request.transport, request.source),
        request.from.content(), request.to.content(), contact_list, new_event, new_parameters, instance, www,
        agent.empty() ? user_agent : agent, supported, proxy_require};

    str expiry_text;
    if (!subscribe)
        expiry_text = contact->extract_parameter(c_expires_param);
    if (expiry_text.empty())
        expiry_text = request.expires;
    if (expiry_text.empty())
        expiry_text = c_default_expires;

    // Only an unchanged refresh of an admitted binding from the address that
    // registered it skips the checks; anything else proves the credentials
    // before it may change the binding.
    bool const comparable = confirmed && transport == request.transport && source == request.source &&
        expiry_text.value() > 0 && has_digest;
    // The digest is taken where it is compared or kept: not for the first
    // request of a binding, which is challenged and keeps nothing.
    std::array<unsigned char, 32> digest {};
    if (comparable)
        digest = values_digest(values);
    bool const unchanged = comparable && digest == last_digest;
    if (!unchanged) {
        if (apply_security_policy(request)) {
            if (!confirmed)
                arm_removal(15);
            return;
        }
        send_date = true;
    }
    request.authenticated = true;

    move_source(request);
    if (interface != request.interface)
        interface = regserv_shared_text(request.interface);
    // An unchanged refresh has the same event, contacts and User-Agent.
    if (!unchanged) {
        texts_packed = false;
        keep(event, new_event);
        keep(event_parameters, new_parameters);
        route_set.clear();
        route_set.reserve(prefix.size() + 1);
        for (from_to_spec const& p : prefix)
            route_set.push_back(own_copy(p.content()));
        route_set.push_back(own_copy(contact->content()));
        if (!agent.empty())
            keep(user_agent, agent);
    }

    outbound = false;
    path = false;
    for_each_option_tag(supported, [&](str const& tag) {
        if (tag.icmp(c_outbound))
            outbound = true;
        else if (tag == c_path)
            path = true;
    });

    auto join_connection = [&] {
        if (!transport.is_reliable())
            return;
        if (sip_connection* c = connection_named(utils::readable_ip(source))) {
            c->registration_keys.insert(call_id);
            if (outbound)
                c->keep_alive_mode = 1;
        }
    };
    if (outbound) {
        flow = true;
        join_connection();
    } else {
        flow = false;
        if (request.via.size() == 1 || ctrl_read_registry(ctrl_settings::register_via_count) == str::f) {
            int nat_tcp = 0;
            if (transport.is_reliable()) {
                flow = setting_number(ctrl_settings::nat_tcp, nat_tcp) || contact->addr_spec().has_parameter(c_reg_id)
                    || !contact->extract_parameter(c_reg_id).empty();
                if (flow)
                    join_connection();
            } else if (!request.via.empty()) {
                str const& via = request.via.front();
                str const rport = get_via_parameter(via, str("rport"));
                if (!get_via_parameter(via, str("received")).empty())
                    flow = true;
                else if (!rport.empty()) {
                    // The sent-by's own port, 5060 when it names none.
                    flow = rport.value() != sent_by_port(via);
                }
            }
        }
    }

    int requested = expiry_text.value();
    if (flow && !outbound && requested != 0) {
        int nat = 0;
        if (setting_number(transport.is_udp() ? ctrl_settings::nat_udp : ctrl_settings::nat_tcp, nat))
            expiry_text = str::sprintf("%d", str::arg_int(nat));
    }

    if (unchanged) {
        soap_register_request_update(call_id, request.cseq, expiry_text, first_body(request));
        expires = std::clamp(expiry_text.value(), set_min_expires, std::max(set_min_expires, set_max_expires));
        send_ok(request, check_for_eventlist(request));
    } else {
        int lo = ctrl_read_registry(ctrl_settings::min_expires).value();
        set_min_expires = std::max(lo, 1);
        set_max_expires = std::max(ctrl_read_registry(ctrl_settings::max_expires).value(), set_min_expires);
        // The values are views of the request's texts, which the queue
        // keeps whether the request is taken or copied.
        unsigned int const cseq = request.cseq;
        str const body = first_body(request);
        if (take)
            state().response_queue.push_back(std::move(request));
        else
            state().response_queue.push_back(request);
        if (int(state().response_queue.size()) > reg_queue_limit) {
            log_msg(log_group::sip, 4,
                str::sprintf("%d registration messages pending", str::arg_int(int(state().response_queue.size()))));
            state().response_queue.pop_front();
        }
        soap_register_request(values[0], values[1], values[2], call_id, cseq, expiry_text, contact_list, event,
            event_parameters, instance, www, user_agent, supported, proxy_require, body);
    }
    if (!unchanged) {
        last_digest = comparable ? digest : values_digest(values);
        has_digest = true;
    }
}

void reg_in::register_response(unsigned int cseq, int code, str const& reason, int granted)
{
    srv_run_mutex.must_own("register_response");
    regserv_settle_guard const settled {*this};
    auto& response_queue = state().response_queue;
    auto it = std::find_if(
        response_queue.begin(), response_queue.end(), [&](sip_message const& m) { return m.cseq == cseq; });
    if (it == response_queue.end()) {
        log_msg(log_group::sip, 4, str::sprintf("RegisterResponse %d not found", str::arg_int(int(cseq))));
        return;
    }
    answer_waits = 0;
    if (code > 299) {
        sip_message refusal(code, reason, *it);
        if (code >= 400 && code <= 499)
            refusal.add_other_header(c_retry_after, str("3600"));
        send_packet(refusal);
        // A refused change leaves an admitted binding as it was: the next
        // refresh must not pass as unchanged.
        has_digest = false;
        if (!confirmed)
            arm_removal(1);
    } else {
        expires = granted;
        send_ok(*it, check_for_eventlist(*it));
    }
    response_queue.erase(it);
}

void reg_in::pack_texts()
{
    // A route set longer than the rest holds its own blocks.
    constexpr size_t most = 64;
    str* fields[most] = {&call_id, &from, &from_user, &to, &user, &password, &trusted, &user_agent, &event,
        &event_parameters};
    size_t n = 10;
    for (size_t i = 0; i < route_set.size() && n < most; i++)
        fields[n++] = &route_set[i];
    std::string_view views[most];
    size_t at[most];
    std::string text;
    size_t total = 0;
    for (size_t i = 0; i < n; i++)
        total += size_t(fields[i]->length());
    text.reserve(total);
    for (size_t i = 0; i < n; i++) {
        views[i] = std::string_view(reinterpret_cast<char const*>(fields[i]->bytes()), size_t(fields[i]->length()));
        if (views[i].empty())
            continue;
        at[i] = text.find(views[i]);
        if (at[i] == std::string::npos) {
            at[i] = text.size();
            text.append(views[i]);
        }
    }
    if (text.empty())
        return;
    str const block(text.data(), int(text.size()));
    str const old_id = call_id;
    for (size_t i = 0; i < n; i++)
        if (!views[i].empty())
            *fields[i] = block.substr(int(at[i]), int(views[i].size()));
    texts_packed = true;
    // The indexes by Call-ID hold the old block otherwise. Their order stays
    // (the key's bytes are the same): each entry goes back where it was, one
    // walk down the tree each.
    auto rekey = [&](auto& index) {
        auto const at = index.find(old_id);
        if (at == index.end())
            return;
        auto const after = std::next(at);
        auto node = index.extract(at);
        if constexpr (requires { node.key(); })
            node.key() = call_id;
        else
            node.value() = call_id;
        index.insert(after, std::move(node));
    };
    rekey(reg_ins);
    if (auto by_source = ipadr2regs.find(ipadr2regs_key(transport, source)); by_source != ipadr2regs.end())
        rekey(by_source->second);
}

void reg_in::send_ok(sip_message const& request, str const& require)
{
    // Before the timer takes its copy of the Call-ID.
    if (expires > 0 && !texts_packed)
        pack_texts();
    arm_removal(expires > 0 ? expires + 15 : 0);
    int granted = 0;
    if (expires > 0)
        granted = std::max(1, expires + utils::rand() % 5 - 2);
    confirmed = expires > 0;
    if (confirmed && event.empty() && request.method == m_register)
        file_aor();

    sip_message ok(200, str("Ok"), request);
    if (event.empty()) {
        ok.contact.clear();
        if (expires > 0)
            for (from_to_spec c : request.contact) {
                c.clear_other_parameters();
                c.set_parm(c_expires_param, str::sprintf("%d", str::arg_int(granted)));
                ok.contact.push_back(c);
            }
        else
            ok.path.clear();
        if (!transport.is_udp())
            if (sip_connection* c = connection_named(request.interface))
                c->idle_timeout = std::max(c->idle_timeout, granted + 8);
    } else {
        ok.set_other_header(c_expires_header, str::sprintf("%d", str::arg_int(granted)));
        ok.contact.clear();
        ok.add_contact(c_pre_contact);
    }
    if (outbound)
        ok.add_other_header(c_require, c_outbound);
    if (path)
        ok.add_other_header(c_supported, c_path);
    if (send_date) {
        ok.add_other_header(c_date_header, timezone_entry::get_gmt_time(unsigned(time(nullptr))));
        send_date = false;
    }
    if (!require.empty())
        ok.add_other_header(c_require, require);
    ok.interface = interface;
    send_packet(ok);
}

void remove_registration(str const& call_id)
{
    auto it = reg_ins.find(call_id);
    if (it == reg_ins.end()) {
        log_msg(log_group::sip, 4, str::sprintf("Cannot find registration %s", str::arg_str(call_id)));
        return;
    }
    reg_in& r = *it->second;
    if (leg_services.unregister_dialog)
        leg_services.unregister_dialog(call_id, from_to_spec(r.to).tag());
    r.clear_notify_context();
    soap_register_expires_request(call_id);
    ipadr2regs_remove(ipadr2regs_key(r.transport, r.source), call_id);
    if (r.transport.is_reliable())
        if (sip_connection* c = connection_named(utils::readable_ip(r.source)))
            c->registration_keys.erase(call_id);
    r.removal_timer.clear();
    reg_ins.erase(it);
}

void registration_timer_due(str const& call_id)
{
    auto it = reg_ins.find(call_id);
    if (it != reg_ins.end()) {
        if (it->second->wait_for_answer())
            return;
    }
    remove_registration(call_id);
}

bool reg_in::wait_for_answer()
{
    bool const waiting = pending && (!pending->policy_queue.empty() || !pending->response_queue.empty());
    if (!waiting || answer_waits >= reg_answer_waits)
        return false;
    answer_waits++;
    arm_removal(15);
    return true;
}

void reg_in::file_aor()
{
    str const key = aor_key(from_to_spec(to));
    if (!aor_hash) {
        aor_hash = regserv_key_hash(key);
        regserv_by_aor.add(aor_hash, this);
    }
    sip_uri const contact = bound_contact(*this);
    std::vector<str> replaced;
    for (reg_in* other :
        bindings_of_record(key, [&](reg_in const& r) { return &r != this && bound_contact(r) == contact; }))
        replaced.push_back(other->call_id);
    // Each goes as at its expiry, now: the call-control half drops the row
    // if it still names that Call-ID.
    for (str const& id : replaced) {
        shorten_register_answers(id);
        remove_registration(id);
    }
}

void reg_in::send_bindings(sip_message const& request)
{
    sip_message ok(200, str("Ok"), request);
    ok.contact.clear();
    for (reg_in* r :
        bindings_of_record(aor_key(request.to), [](reg_in const& b) { return b.confirmed && !b.route_set.empty(); })) {
        from_to_spec c(r->route_set.back());
        c.set_parm(c_expires_param, str::sprintf("%d", str::arg_int(r->expires)));
        ok.contact.push_back(c);
    }
    ok.interface = interface;
    send_packet(ok);
}

void reg_in::remove_bindings_of(from_to_spec const& record)
{
    // Each goes the way an expiry goes, by its own timer on the SIP timer
    // thread, at once.
    for (reg_in* r : bindings_of_record(aor_key(record), [&](reg_in const& b) { return &b != this && b.event.empty(); })) {
        r->confirmed = false;
        r->arm_removal(0);
    }
}

void clear_reg_ins()
{
    reg_ins.clear();
    ipadr2regs.clear();
}

namespace {

// The binding registers the account the URI names: its From user first (kept
// apart, the cheap test), then its host, for one tenant's flow never speaks
// for another tenant's account of the same number.
bool binds_account(reg_in const& r, sip_uri const& account)
{
    return r.from_user == account.get_user() && same_address_of_record(from_to_spec(r.from).addr_spec(), account);
}

} // namespace

str find_registration(sip_message const& request)
{
    auto const from_there = ipadr2regs.find(ipadr2regs_key(request.transport, request.source));
    if (from_there == ipadr2regs.end())
        return str();
    sip_uri const& account = request.from.addr_spec();
    str match;
    int count = 0;
    for (str const& id : from_there->second) {
        auto r = reg_ins.find(id);
        if (r == reg_ins.end() || !r->second->confirmed)
            continue;
        if (binds_account(*r->second, account)) {
            count++;
            match = id;
        }
    }
    if (count > 1) {
        log_msg(log_group::sip, 5, str("Cannot determine from what registration the request was sent"));
        return str();
    }
    return match;
}

reg_in* find_registration_of_user(sip_message const& request)
{
    sip_uri const& account = request.from.addr_spec();
    // The first in Call-ID order, as the bindings are kept.
    reg_in* first = nullptr;
    regserv_by_account.visit(regserv_key_hash(aor_key(request.from)), [&](reg_in* r) {
        if (r->confirmed && r->event.empty() && (!first || r->call_id < first->call_id) && binds_account(*r, account))
            first = r;
    });
    return first;
}

str check_for_eventlist(sip_message const& request)
{
    if (event_package(request) != c_dialog)
        return str();
    bool found = false;
    for_each_option_tag(get_header_list(request, c_supported, c_supported_compact), [&](str const& tag) {
        if (tag.icmp(c_eventlist))
            found = true;
    });
    return found ? c_eventlist : str();
}

str get_header_list(sip_message const& request, str const& name, str const& compact)
{
    str out;
    for (str const& v : request.get_other_headers(name, compact, true, ',')) {
        str const item = v.strip(regserv_white);
        if (item.empty())
            continue;
        if (!out.empty())
            out += ',';
        out += item;
    }
    return out;
}

str reg_in::info() const
{
    return str::sprintf("\r\nr=%d/n=%d/sp=%d/rp=%d/nc=%d", str::arg_int(int(route_set.size())),
        str::arg_int(pending ? int(pending->nonces.size()) : 0),
        str::arg_int(pending ? int(pending->policy_queue.size()) : 0),
        str::arg_int(pending ? int(pending->response_queue.size()) : 0),
        str::arg_int(pending ? int(pending->notify_contexts.size()) : 0));
}

str reg_ins_info()
{
    mutex_lock l(srv_run_mutex);
    str out;
    for (auto const& [id, r] : reg_ins)
        out += r->info();
    return out;
}

int reg_ins_size() { return int(reg_ins.size()); }
int ipadr2regs_size()
{
    size_t n = 0;
    for (auto const& [key, ids] : ipadr2regs)
        n += ids.size();
    return int(n);
}

bool find_registration_binding(str const& call_id, leg_registration& out)
{
    auto it = reg_ins.find(call_id);
    if (it == reg_ins.end())
        return false;
    reg_in const& r = *it->second;
    out.user_agent = r.user_agent;
    out.interface = r.interface;
    out.source = r.source;
    out.transport = r.transport;
    out.flow = r.flow;
    // A flow over a stream is only of use while its connection is open.
    out.connected = r.transport.is_reliable() && connection_named(utils::readable_ip(r.source)) != nullptr;
    return true;
}

// ---- requests to registered devices ----

void reg_in::send_request(sip_message& request)
{
    if (route_set.empty()) {
        log_msg(log_group::sip, 5, str("Empty Route set, not sending NOTIFY"));
        return;
    }
    request.route.clear();
    from_to_spec const first(route_set.front());
    bool const loose = first.addr_spec().has_parameter(c_lr);
    // Loose routing: every entry is a Route and the Contact the target; else
    // the first entry is the target and the rest (with the Contact) Routes.
    for (size_t i = loose ? 0 : 1; i + (loose ? 1 : 0) < route_set.size(); i++)
        request.route.push_back(from_to_spec(route_set[i]));
    request.request_uri = loose ? from_to_spec(route_set.back()).addr_spec() : first.addr_spec();
    if (flow) {
        request.outbound_proxy = str("sip:") + utils::readable_ip(source) + str(";transport=") + transport.serialize();
        log_msg(log_group::sip, 9,
            str::sprintf("Using outbound proxy %s because of flow-label", str::arg_str(request.outbound_proxy)));
    }
    request.interface = interface;
    request.auth_user = user;
    request.auth_password = password;
    send_packet(request);
}

void reg_in::send_message(str const& method, str const& to_text, str const& from_text, str const& id,
    str const& type, str const& body, std::map<str, str> const& headers)
{
    sip_message request(method, from_to_spec(from_text), from_to_spec(to_text), id, method);
    if (request.from.tag().empty())
        request.from.set_tag(utils::generate_randpat(10));
    for (auto const& [name, value] : headers)
        request.set_other_header(name, value);
    request.contact.insert(request.contact.begin(), from_to_spec(c_pre_contact));
    request.content_type = type;
    if (!body.empty())
        request.other_bodies.push_back(body);
    send_request(request);
}

void reg_in::send_notify(str const& package, str const& type, str const& body)
{
    str id;
    if (package == event)
        id = call_id;
    else {
        notify_context& context = state().notify_contexts[package];
        if (context.call_id.empty())
            context.call_id = utils::generate_randpat(8) + c_at_pbx;
        id = context.call_id;
    }
    from_to_spec const to_spec(to);
    if (leg_services.register_dialog)
        leg_services.register_dialog(id, to_spec.tag());
    sip_message request(m_notify, to_spec, from_to_spec(from), id, m_notify);
    request.contact.push_back(from_to_spec(c_pre_contact));
    request.set_other_header(c_event, package);
    request.content_type = type;
    if (!body.empty())
        request.other_bodies.push_back(body);
    if (package == event && removal_timer.pending()) {
        request.set_other_header(
            c_subscription_state, str::sprintf("active;expires=%d", str::arg_int(removal_timer.seconds())));
    } else {
        request.set_other_header(c_subscription_state, str("terminated;reason=noresource"));
        request.to.remove_tag();
    }
    send_request(request);
}

void reg_in::clear_notify_context()
{
    if (!pending)
        return;
    for (auto const& [package, context] : pending->notify_contexts)
        if (leg_services.unregister_dialog)
            leg_services.unregister_dialog(context.call_id, from_to_spec(to).tag());
    pending->notify_contexts.clear();
    settle();
}

bool reg_in::handle_other_request(sip_message& request)
{
    if (event != c_x_tapi || media_type_of(request.content_type) != c_type_x_tapi)
        return false;
    // The Call-ID names the binding, and anyone can learn a Call-ID: only
    // the client's own flow (its transport and address) acts for it.
    bool const own = confirmed && transport == request.transport && source == request.source;
    if (!own) {
        reply(request, 403, "Forbidden");
        return true;
    }
    reply(request, 200, "Ok");
    if (!request.other_bodies.empty())
        soap_send_tapi(request.call_id, request.other_bodies.front());
    return true;
}

// ---- the bus ----

namespace {

struct field_slot {
    str const* name;
    str* out;
};

template <int N> void read_fields(str const& body, field_slot const (&slots)[N])
{
    struct reader {
        field_slot const* slots;
        static void each(void* context, str const& name, str const& value)
        {
            auto const* r = static_cast<reader*>(context);
            str const tag = get_tag(name);
            for (int i = 0; i < N; i++)
                if (tag == *r->slots[i].name)
                    *r->slots[i].out = xml_tree::xml2txt(value);
        }
    } r {slots};
    bus_read_fields(body, &reader::each, &r);
}

} // namespace

void registrar_policy_set(str const& body)
{
    using namespace ssoap;
    str id, found, trusted, realm, username, password, refresh;
    field_slot const fields[] = {{&c_header_call_id, &id}, {&c_header_found, &found}, {&c_header_trusted, &trusted},
        {&c_header_realm, &realm}, {&c_header_username, &username}, {&c_header_password, &password},
        {&c_header_challenge_refresh, &refresh}};
    read_fields(body, fields);
    auto it = reg_ins.find(id);
    if (it == reg_ins.end()) {
        log_msg(log_group::sip, 4, str("SetRegisterPolicy: Call-ID not found"));
        return;
    }
    reg_in& r = *it->second;
    r.policy_received = true;
    r.answer_waits = 0;
    r.texts_packed = false;
    r.found = found == str::t;
    if (r.found) {
        r.trusted = own_copy(trusted);
        r.realm = regserv_shared_text(realm);
        // Mostly the From user the binding holds already.
        r.user = username == r.from_user ? r.from_user : own_copy(username);
        r.password = own_copy(password);
        r.challenge_refresh = refresh.icmp(str::t);
    } else {
        // An account that does not exist is challenged as one that does,
        // with the realm a known one would have, and no answer fits: a scan
        // learns nothing, and its guesses count as failures.
        from_to_spec const from(r.from);
        r.trusted = str();
        r.realm = own_copy(from.addr_spec().get_host());
        r.user = r.from_user;
        r.password = utils::bin2hex(utils::generate_randbin(16), false);
    }
    // The queue is taken whole first: a replayed request may end the binding
    // only through its timer, never here.
    std::list<sip_message> queue;
    queue.swap(r.state().policy_queue);
    r.settle();
    for (sip_message& m : queue)
        r.handle_register_request(std::move(m));
}

void registrar_response(str const& body)
{
    using namespace ssoap;
    str id, cseq, code, explanation, expires;
    field_slot const fields[] = {{&c_header_call_id, &id}, {&c_header_cseq, &cseq}, {&c_header_code, &code},
        {&c_header_explanation, &explanation}, {&c_header_expires, &expires}};
    read_fields(body, fields);
    auto it = reg_ins.find(id);
    if (it == reg_ins.end()) {
        log_msg(log_group::soap, 7, str::sprintf("RegisterResponse: Can't find Call-ID %s", str::arg_str(id)));
        return;
    }
    it->second->register_response(cseq.uvalue(), code.empty() ? 200 : code.value(), explanation, expires.value());
}

void registrar_send_notify(str const& body)
{
    using namespace ssoap;
    str id, event, type, content;
    field_slot const fields[] = {
        {&c_header_call_id, &id}, {&c_header_event, &event}, {&c_header_type, &type}, {&c_header_body, &content}};
    read_fields(body, fields);
    auto it = reg_ins.find(id);
    if (it == reg_ins.end()) {
        log_msg(log_group::general, 8, str::sprintf("Did not find call-id %s", str::arg_str(id)));
        return;
    }
    it->second->send_notify(event, type, content);
}

void registrar_send_notify_talk(str const& body)
{
    using namespace ssoap;
    str reference, event;
    field_slot const fields[] = {{&c_header_call_id, &reference}, {&c_header_event, &event}};
    read_fields(body, fields);
    int const slot = lookup_index(reference);
    // A number that names no live leg has no dialog to send in.
    if (slot < 0 || slot >= call_port_count || call_ports[slot].empty())
        return;
    call_ports[slot].notify_talk(event);
}

void registrar_send_message(str const& body)
{
    using namespace ssoap;
    std::set<str> ids;
    std::map<str, str> headers;
    str id, from, to, method, type, content;
    field_slot const fields[] = {{&c_header_call_id, &id}, {&c_header_from, &from}, {&c_header_to, &to},
        {&c_header_method, &method}, {&c_header_type, &type}, {&c_header_body, &content}};
    read_fields(body, fields);
    str rest = body;
    while (!rest.strip(regserv_white).empty()) {
        xml_tree const element(xml_tree::get_segment(rest), true);
        str const tag = get_tag(element.get_name());
        if (tag == c_header_id)
            ids.insert(element.get_content());
        else if (tag == c_header_other_header)
            headers[element.get_attribute(str("name"))] = element.get_content();
    }
    for (str const& target : ids) {
        auto it = reg_ins.find(target);
        if (it == reg_ins.end()) {
            log_msg(log_group::general, 8, str::sprintf("Send Message: Did not find call-id %s", str::arg_str(target)));
            continue;
        }
        it->second->send_message(method, to, from, id, type, content, headers);
    }
}

namespace {

str const regserv_c_rru_start("<sns:RRU>");
str const regserv_c_rru_end("</sns:RRU>");
str const regserv_c_zero("0");

// A numeric field as bus_add_number writes it: the number without the blanks
// around it, "0" for anything else.
str regserv_bus_number(str const& text)
{
    static str const blanks(" \t");
    return text.is_number() ? text.strip(blanks) : regserv_c_zero;
}

// An optional field: left out when empty.
str const* regserv_unless_empty(str const& text) { return text.empty() ? nullptr : &text; }

} // namespace

// The messages of every registration: each written with its envelope in one
// block.
void soap_dialog_request_register_policy(str const& call_id, str const& transport, str const& from, str const& to)
{
    using namespace ssoap;
    soap_send_request_element(c_soap_request_register_policy_start,
        {{&c_call_id_start, &c_call_id_end, &call_id}, {&c_from_start, &c_from_end, &from},
            {&c_to_start, &c_to_end, &to}, {&c_transport_start, &c_transport_end, &transport}},
        c_soap_request_register_policy_end);
}

void soap_register_request(str const& transport, str const& from, str const& to, str const& call_id,
    unsigned int cseq, str const& expires, str const& contact, str const& event, str const& parameters,
    str const& instance, str const& www, str const& user_agent, str const& supported, str const& proxy_require,
    str const& body)
{
    using namespace ssoap;
    str const cseq_text(cseq, 0);
    str const expires_text = regserv_bus_number(expires);
    soap_send_request_element(c_soap_register_request_start,
        {{&c_transport_start, &c_transport_end, &transport}, {&c_event_start, &c_event_end, &event},
            {&c_from_start, &c_from_end, &from}, {&c_to_start, &c_to_end, &to},
            {&c_call_id_start, &c_call_id_end, &call_id},
            {&c_parameters_start, &c_parameters_end, regserv_unless_empty(parameters)},
            {&c_cseq_start, &c_cseq_end, &cseq_text}, {&c_expires_start, &c_expires_end, &expires_text},
            {&c_contact_start, &c_contact_end, &contact},
            {&c_instance_start, &c_instance_end, regserv_unless_empty(instance)},
            {&c_www_start, &c_www_end, regserv_unless_empty(www)},
            {&c_user_agent_start, &c_user_agent_end, regserv_unless_empty(user_agent)},
            {&c_supported_start, &c_supported_end, regserv_unless_empty(supported)},
            {&c_proxy_require_start, &c_proxy_require_end, regserv_unless_empty(proxy_require)},
            {&c_body_start, &c_body_end, regserv_unless_empty(body)}},
        c_soap_register_request_end);
}

void soap_register_request_update(str const& call_id, unsigned int cseq, str const& expires, str const& body)
{
    using namespace ssoap;
    str const cseq_text(cseq, 0);
    str const expires_text = regserv_bus_number(expires);
    soap_send_request_element(regserv_c_rru_start,
        {{&c_call_id_start, &c_call_id_end, &call_id}, {&c_cseq_start, &c_cseq_end, &cseq_text},
            {&c_expires_start, &c_expires_end, &expires_text},
            {&c_body2_start, &c_body2_end, regserv_unless_empty(body)}},
        regserv_c_rru_end);
}

void soap_register_expires_request(str const& call_id)
{
    using namespace ssoap;
    soap_send_request_element(
        c_soap_register_expires_start, {{&c_call_id_start, &c_call_id_end, &call_id}}, c_soap_register_expires_end);
}

void soap_send_tapi(str const& call_id, str const& text)
{
    using namespace ssoap;
    str b = c_soap_send_tapi_start;
    bus_add_text(b, c_call_id_start, c_call_id_end, call_id);
    bus_add_text(b, c_state_start, c_state_end, text);
    b += c_soap_send_tapi_end;
    soap_send_request(b);
}

void install_registrar_bus_handlers()
{
    bus_install(ssoap::c_soap_set_register_policy, &registrar_policy_set);
    bus_install(ssoap::c_soap_register_response, &registrar_response);
    bus_install(ssoap::c_soap_send_notify, &registrar_send_notify);
    bus_install(ssoap::c_soap_send_message, &registrar_send_message);
    bus_install(ssoap::c_soap_send_notify_talk, &registrar_send_notify_talk);
    bus_install(ssoap::c_soap_send_refer, &registrar_send_refer);
}
