#include "sipserver/pnp.h"

#include "foundation/parse.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_net.h"
#include "runtime/locks.h"
#include "sip/sip_message.h"
#include "sipserver/forward.h"
#include "sipserver/sip_send.h"

pnp_lookup_services pnp_lookup;

namespace {

str const h_subscription_state("Subscription-State");
str const h_event("Event");
str const c_terminated_noresource("terminated;reason=noresource");
str const pnp_c_ua_profile("ua-profile");

// The last answer per source address, bounded: a table that is full is
// swept of sources quiet for the interval, and when that frees nothing the
// newcomer is not answered.
constexpr size_t max_sources = 4096;
std::map<str, rtimestamp> last_answer;

bool within_rate(str const& address)
{
    rtimestamp const now = rtimestamp::now_quick();
    long long const interval = rtimestamp::ms2ticks(pnp_answer_interval_ms);
    auto it = last_answer.find(address);
    if (it != last_answer.end()) {
        if (now.diff_ticks(it->second) < interval)
            return false;
        it->second = now;
        return true;
    }
    if (last_answer.size() >= max_sources) {
        for (auto i = last_answer.begin(); i != last_answer.end();)
            i = now.diff_ticks(i->second) >= interval ? last_answer.erase(i) : std::next(i);
        if (last_answer.size() >= max_sources)
            return false;
    }
    last_answer.emplace(address, now);
    return true;
}

void pnp_answer(sip_message const& request, int code, char const* reason, bool expires_zero = false)
{
    sip_message response(code, str(reason), request);
    if (expires_zero)
        response.expires = str("0");
    send_packet(response);
}

str unquoted(str const& value)
{
    str v = value.strip(str::lws);
    if (v.length() >= 2 && v[0] == '"' && v[v.length() - 1] == '"')
        v = v.substr(1, v.length() - 2);
    return v;
}

str encoded(str const& text) { return pnp_lookup.url_encode ? pnp_lookup.url_encode(text) : str(); }

} // namespace

void handle_plug_and_play(sip_message const& request, str const& event, ip_port const& source)
{
    srv_run_mutex.must_own("handle_plug_and_play");
    // Every answer here costs a NOTIFY: one per source and interval.
    if (!within_rate(source.adr))
        return;
    str const vendor = unquoted(get_list_element(event, str("vendor"), ';'));
    str const model = unquoted(get_list_element(event, str("model"), ';'));
    str const version = unquoted(get_list_element(event, str("version"), ';'));
    if (request.contact.size() != 1 || !pnp_lookup.find) {
        pnp_answer(request, 404, "Unsupported User-Agent");
        return;
    }

    str mac;
    {
        str const user = request.request_uri.get_user();
        int const colon = user.find(str(":"));
        if (colon >= 0) {
            str const rest = user.substr(colon + 1);
            mac = rest.length() > 12 ? rest.substr(rest.length() - 12) : rest;
        }
    }
    str const shown = utils::readable_ip(utils::get_ip_adr(source.adr), true);
    str const http_port = pnp_lookup.http_port ? pnp_lookup.http_port(false, source.adr) : str();
    str const https_port = pnp_lookup.http_port ? pnp_lookup.http_port(true, source.adr) : str();
    str const path("prov");
    str const https_url = str("https://") + shown + str(":") + https_port + str("/") + path;
    str const http_url = str("http://") + shown + str(":") + http_port + str("/") + path;
    // The phone's own texts go into a URL: encoded, so that they cannot add
    // a query, a host or a path of their own.
    std::map<str, str> const variables {
        {str("ip-adr"), shown},
        {str("tftp-port"), pnp_lookup.tftp_port ? pnp_lookup.tftp_port() : str()},
        {str("http-port"), http_port},
        {str("https-port"), https_port},
        {str("mac"), encoded(mac)},
        {str("vendor"), encoded(vendor)},
        {str("model"), encoded(model)},
        {str("path"), path},
        {str("https-url"), https_url},
        {str("http-url"), http_url},
        {str("http-arg"), encoded(http_url)},
        {str("https-arg"), encoded(https_url)},
    };
    str url, content_type;
    if (!pnp_lookup.find(vendor, model, version, variables, url, content_type)) {
        pnp_answer(request, 404, "Unsupported User-Agent");
        return;
    }
    sip_message tagged(request);
    tag_invite(tagged);
    pnp_answer(tagged, 200, "Ok", true);

    sip_message notify(str("NOTIFY"), tagged.to, request.from, request.call_id, str());
    notify.request_uri = request.contact.front().addr_spec();
    // The NOTIFY goes where the SUBSCRIBE came from: a Contact naming
    // another host would turn the exchange into a reflector.
    notify.outbound_proxy = str("sip:") + utils::readable_ip(source) + str(";transport=") +
        request.transport.serialize();
    notify.interface = request.interface;
    notify.content_type = content_type;
    notify.set_other_header(h_subscription_state, c_terminated_noresource);
    notify.set_other_header(h_event, pnp_c_ua_profile);
    notify.other_bodies.push_back(url);
    send_packet(notify);
}
