#include "sipserver/request_check.h"

#include "calllegs/call_port.h"
#include "foundation/gstrings.h"
#include "foundation/parse.h"
#include "foundation/str_internal.h"
#include "sip/sip_message.h"
#include "sipserver/forward.h"
#include "sipserver/sip_send.h"

namespace {

str const c_content_encoding("Content-Encoding");
str const c_content_encoding_compact("e");
str const c_identity("identity");
str const c_unsupported("Unsupported");
str const c_accept_encoding("Accept-Encoding");
str const c_sdp_type("application/sdp");
str const c_tel("tel");

// What the exchange does when a request asks for it in Require: the call
// legs (100rel, replaces, norefersub) and the registrar (path, outbound,
// eventlist).
char const* const supported_tags[] = {"100rel", "replaces", "norefersub", "path", "outbound", "eventlist"};

// Methods the exchange serves somewhere; any other goes to the routing,
// which answers it 501.
str const* const known_methods[] = {&m_invite, &m_ack, &m_cancel, &m_bye, &m_prack, &m_update, &m_refer, &m_info,
    &m_message, &m_publish, &m_subscribe, &m_notify, &m_register, &m_options, &m_ping};

bool known_method(str const& method)
{
    for (str const* m : known_methods)
        if (*m == method)
            return true;
    return false;
}

// Every "branch" parameter of the Via entry is a token (RFC 3261 20.42);
// one without a value, or with a quoted one, is not.
bool branch_ok(str const& via)
{
    unsigned char const* p = via.bytes();
    int const n = via.length();
    int i = 0;
    while (i < n && p[i] != ';')
        ++i;
    while (i < n) {
        int const a = ++i;
        while (i < n && p[i] != ';')
            ++i;
        int na = a, eq = a;
        while (eq < i && p[eq] != '=')
            ++eq;
        int nb = eq;
        str_internal::trim_lws(p, na, nb);
        if (nb - na != 6 || !via.view(na, nb).icmp(c_branch))
            continue;
        int va = eq < i ? eq + 1 : i, vb = i;
        str_internal::trim_lws(p, va, vb);
        if (va >= vb || !is_token(via.view(va, vb)))
            return false;
    }
    return true;
}

bool scheme_is(str const& scheme, str const& a, str const& b) { return scheme.icmp(a) || scheme.icmp(b); }

// Text with something in it besides blanks and line ends: a body some UAs
// pad with an empty line is no body.
bool has_content(str const& text)
{
    unsigned char const* p = text.bytes();
    for (int i = 0, n = text.length(); i < n; ++i)
        if (!str_internal::is_lws(p[i]))
            return true;
    return false;
}

bool has_body(sip_message const& m)
{
    if (!m.sdp_bodies.empty())
        return true;
    for (str const& b : m.other_bodies)
        if (has_content(b))
            return true;
    return false;
}

// The methods whose body is a session description for the call leg.
bool takes_sdp(str const& method) { return method == m_invite || method == m_update || method == m_prack; }

bool sdp_or_multipart(str const& content_type)
{
    str const type = media_type_of(content_type);
    return type.icmp(c_sdp_type) || is_multipart(content_type);
}

// An out-of-dialog answer carries a To tag (RFC 3261 8.2.6.2); the tag
// follows from the request-URI and Call-ID, so a repeated request gets the
// same one.
void refuse(sip_message& request, int code, char const* reason, str const& name = str(), str const& value = str())
{
    if (request.to.tag().empty())
        tag_invite(request);
    sip_message response(code, str(reason), request);
    if (!name.empty())
        response.add_other_header(name, value);
    send_packet(response);
}

// The INVITE an incoming leg was made for: the one it handled, or the one
// it holds while it waits for its policy or state.
sip_message const* leg_invite(call_port const& leg)
{
    if (!leg.last_invite.empty())
        return &leg.last_invite;
    for (auto const* queue : {&leg.policy_queue, &leg.state_queue})
        for (sip_message const& m : *queue)
            if (m.method == m_invite)
                return &m;
    return nullptr;
}

// RFC 3261 17.2.3 for an element of RFC 2543, which marks no branch with
// "z9hG4bK" and may send no From tag: then no tag finds the leg of its
// CANCEL or of its repeated INVITE. They belong to the incoming leg whose
// INVITE has the same Request-URI, Call-ID, CSeq number, (empty) From tag
// and top Via. Both top Vias were marked with the same source on arrival.
void match_rfc2543(sip_message& request)
{
    if (request.call_port >= 0 || !request.from.tag().empty() || !request.to.tag().empty() ||
        (request.method != m_cancel && request.method != m_invite) || request.via.empty())
        return;
    if (rfc3261_branch(get_via_parameter(request.via.front(), c_branch)))
        return;
    auto const [first, last] = call_port_map.equal_range(request.call_id);
    for (auto i = first; i != last; ++i) {
        int const slot = i->second;
        if (slot < 0 || slot >= call_port_count)
            continue;
        call_port const& leg = call_ports[slot];
        if (!leg.incoming || !leg.to.tag().empty())
            continue;
        sip_message const* invite = leg_invite(leg);
        if (invite && invite->cseq == request.cseq && !invite->via.empty() &&
            invite->via.front() == request.via.front() && invite->request_uri == request.request_uri) {
            request.call_port = slot;
            return;
        }
    }
}

} // namespace

bool check_request(sip_message& request)
{
    match_rfc2543(request);
    if (request.method == m_ack)
        return true;

    for (str const& via : request.via)
        if (!branch_ok(via)) {
            refuse(request, 400, "Bad Via Branch");
            return false;
        }

    // 8.2.1: a method nobody here serves is refused before anything else is
    // looked at; the routing does it, with the words its callers expect.
    if (!known_method(request.method))
        return true;

    // 8.2.2.1, and 16.3 step 2: the schemes the exchange can reach.
    str const scheme = request.request_uri.get_scheme();
    if (!scheme_is(scheme, c_sip, c_sips) && !scheme.icmp(c_tel)) {
        refuse(request, 416, "Unsupported URI Scheme");
        return false;
    }

    // 16.3 step 3: a new call or message goes on to another element, which
    // a request without hops left must not reach; so does an OPTIONS that
    // names a user. OPTIONS to the exchange itself and everything it answers
    // itself are served.
    bool const onward = request.method == m_invite || request.method == m_message ||
        (request.method == m_options && !request.request_uri.get_user().empty());
    if (request.max_forwards == 0 && request.to.tag().empty() && onward) {
        refuse(request, 483, "Too Many Hops");
        return false;
    }

    // 10.2: a registration binds an address of record, a SIP or SIPS URI.
    if (request.method == m_register) {
        if (!scheme_is(request.to.addr_spec().get_scheme(), c_sip, c_sips)) {
            refuse(request, 400, "Unsupported To URI Scheme");
            return false;
        }
        if (!scheme_is(request.from.addr_spec().get_scheme(), c_sip, c_sips)) {
            refuse(request, 400, "Unsupported From URI Scheme");
            return false;
        }
    }

    // 8.2.2.3: every extension the request requires, except on a CANCEL,
    // which must not be refused for it.
    if (request.method != m_cancel) {
        str unsupported;
        for (str const& item : request.get_other_headers(c_require, str(), true, ',')) {
            str const tag = item.strip(str::lws);
            if (tag.empty())
                continue;
            bool known = false;
            for (char const* s : supported_tags)
                known = known || tag.icmp(s);
            if (known)
                continue;
            if (!unsupported.empty())
                unsupported += str(", ");
            unsupported += tag;
        }
        if (!unsupported.empty()) {
            refuse(request, 420, "Bad Extension", c_unsupported, unsupported);
            return false;
        }
    }

    // 8.2.3: a body the exchange cannot read.
    if (has_body(request)) {
        for (str const& item :
            request.get_other_headers(c_content_encoding, c_content_encoding_compact, true, ',')) {
            str const coding = item.strip(str::lws);
            if (!coding.empty() && !coding.icmp(c_identity)) {
                refuse(request, 415, "Unsupported Media Type", c_accept_encoding, c_identity);
                return false;
            }
        }
        if (takes_sdp(request.method) && !sdp_or_multipart(request.content_type)) {
            refuse(request, 415, "Unsupported Media Type", c_accept, c_sdp_type);
            return false;
        }
    }
    return true;
}
