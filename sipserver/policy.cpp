#include "sipserver/policy.h"

#include <deque>
#include <utility>

#include "calllegs/call_port.h"
#include "db/config.h"
#include "foundation/digits.h"
#include "foundation/parse.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/utils_text.h"
#include "runtime/locks.h"
#include "security/auth.h"
#include "security/tls_crypto.h"
#include "sip/sip_message.h"
#include "sipserver/blackwhite.h"
#include "sipserver/sip.h"
#include "sipserver/sip_send.h"
#include "sipserver/trunk.h"

namespace {

str const c_digest1("Digest realm=");
str const c_digest2(",nonce=");
str const c_digest3(",algorithm=MD5");
str const c_digest4(",response=");
str const c_digest5(",username=");
str const c_digest6(",uri=");
str const c_digest7(",domain=");
str const c_00000001("00000001");
str const c_reason_digest("digest");
str const white(" \t\r\n");

// The text after the first word and the blanks that follow it.
str after_scheme(str const& value)
{
    int i = 0;
    int const n = value.length();
    while (i < n && (value[i] == ' ' || value[i] == '\t'))
        i++;
    while (i < n && value[i] != ' ' && value[i] != '\t')
        i++;
    while (i < n && (value[i] == ' ' || value[i] == '\t' || value[i] == '\r' || value[i] == '\n'))
        i++;
    return value.substr(i);
}

void failure(sip_message const& request, str const& user, str const& reason)
{
    authentication_result(rtimestamp::now_quick(), request.source.adr, false, user, reason);
}

void add_user_agent(sip_message& response)
{
    str const ua = policy_user_agent();
    if (!ua.empty())
        response.add_other_header(c_user_agent, ua);
}

// The digest-uri names the Request-URI: the same text, or a URI equal to it.
bool same_uri(str const& uri, sip_message const& request)
{
    str const own = request.request_uri.serialize();
    if (uri == own)
        return true;
    return !uri.empty() && sip_uri(uri) == request.request_uri;
}

} // namespace

str get_nonce_string() { return utils::bin2hex(utils::generate_randbin(16), false); }

str get_cnonce_string() { return utils::bin2hex(utils::generate_randbin(4), false); }

str policy_user_agent()
{
    str const product = ctrl_read_registry(ctrl_settings::app_user_agent);
    if (product.empty())
        return str();
    str const version = ctrl_read_registry(ctrl_settings::version);
    return version.empty() ? product : product + str("/") + version;
}

bool check_trusted_ip(sip_message& request, str const& trusted)
{
    if (trusted.strip(white).empty())
        return false;
    if (utils::matches_netmask(request.source.adr, trusted))
        return false;
    // Not counted toward the black list: a UDP source is anyone's to
    // forge, and the refusal proves no guess.
    sip_message forbidden(403, str("Forbidden"), request);
    add_user_agent(forbidden);
    send_packet(forbidden);
    return true;
}

bool check_authentication(str const& credentials, sip_message const& request, str const& realm, str const& user,
    str const& password, std::set<str>& nonces, bool& nonce_known, bool& wrong_credentials)
{
    str const list = after_scheme(credentials);
    str const nonce = get_list_element(list, str("nonce"), ',');
    auto const open = nonce.empty() ? nonces.end() : nonces.find(nonce);
    nonce_known = open != nonces.end();
    wrong_credentials = false;
    if (!nonce_known)
        return false;
    // Each nonce is good for one try, right or wrong: a captured answer
    // cannot be sent again, and a guess costs a round trip.
    nonces.erase(open);
    str const response = get_list_element(list, str("response"), ',');
    str const username = get_list_element(list, str("username"), ',');
    str const their_realm = get_list_element(list, str("realm"), ',');
    str const uri = get_list_element(list, str("uri"), ',');
    wrong_credentials = true;
    if (username != user || their_realm != realm || !same_uri(uri, request) || response.empty())
        return false;
    str const expected
        = auth_md5_hex(nonce, user, realm, password, request.method, uri, str(), str(), str());
    if (expected != response)
        return false;
    wrong_credentials = false;
    return true;
}

bool check_md5(sip_message& request, std::set<str>& nonces, str const& realm, str const& user,
    str const& password, bool stateless)
{
    bool const allow_empty = password.empty() && ctrl_read_registry(ctrl_settings::allow_empty_passwords) == str::t;
    if (allow_empty)
        return false;
    bool nonce_known = false, wrong = false, tried = false;
    if (!password.empty()) {
        for (str const& value : request.get_other_headers(c_authorization, str(), false, ',')) {
            bool known = false, bad = false;
            if (check_authentication(value, request, realm, user, password, nonces, known, bad)) {
                authentication_result(rtimestamp::now_quick(), request.source.adr, true, user, str());
                note_connection_account(request.interface, user + str("@") + realm);
                return false;
            }
            if (known)
                nonce_known = true;
            if (bad)
                wrong = true;
            tried = true;
        }
    }
    (void)tried;
    if (wrong)
        failure(request, user, c_reason_digest);

    str const warning = nonce_known && wrong ? str::sprintf("399 %s Password does not match", str::arg_str(realm))
                                             : str();
    if (stateless) {
        // The next try brings this nonce to the server before any leg.
        send_stateless_response(challenge_response(request, realm, stateless_nonce(request), warning));
        return true;
    }
    while (int(nonces.size()) >= max_open_nonces)
        nonces.erase(nonces.begin());
    str const nonce = get_nonce_string();
    nonces.insert(nonce);
    send_packet(challenge_response(request, realm, nonce, warning));
    return true;
}

sip_message challenge_response(sip_message const& request, str const& realm, str const& nonce, str const& warning)
{
    sip_message challenge(401, str("Authentication Required"), request);
    add_user_agent(challenge);
    if (!warning.empty())
        challenge.add_other_header(c_warning, warning);
    challenge.add_other_header(c_www_authenticate,
        c_digest1 + quoted_string(realm) + c_digest2 + quoted_string(nonce) + c_digest7
            + quoted_string(request.request_uri.serialize()) + c_digest3);
    challenge.interface = request.interface;
    return challenge;
}

namespace {

// How long a new call's challenge may be answered: a transaction's lifetime.
constexpr long long stateless_nonce_life_s = 32;

// The keys of the new calls' nonces, from the kernel's generator at the
// first challenge (one hides the nonce's second and serial, the other binds
// it to its dialog and source), and the clock their seconds count from.
// Under srv_run_mutex.
aes_block stateless_cipher;
str stateless_key;
rtimestamp stateless_epoch;

// The nonces a leg has taken, until they are too old to be accepted anyway,
// in the order they were taken. Only a request whose nonce was issued to its
// own dialog and source comes here, and a leg's admission limits bound how
// many, so the list stays short; past its bound the oldest go.
constexpr size_t max_spent_nonces = 8192;
std::set<str> spent_nonces;
std::deque<std::pair<long long, str>> spent_order;

long long stateless_second()
{
    if (stateless_key.empty()) {
        str const keys = utils::generate_randbin(32);
        stateless_cipher.set_key(keys.bytes(), 16);
        stateless_key = keys.substr(16);
        stateless_epoch = rtimestamp::now_quick();
    }
    return rtimestamp::now_quick().diff_ticks(stateless_epoch) / rtimestamp::s2ticks(1);
}

// A number for each challenge: two challenges of one dialog within a second
// (the first, and the one after a wrong password) give two nonces, each good
// once. Under srv_run_mutex.
unsigned long long stateless_serial;

constexpr int stateless_nonce_digits = 40;
constexpr int stateless_mac_bytes = 12; // 8 inside the cipher block, 4 after it

void put_be32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

uint32_t get_be32(unsigned char const* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The digest that binds a second and a serial to the request's dialog and
// source.
str stateless_mac(uint32_t second, uint32_t serial, sip_message const& request)
{
    unsigned char fields[8];
    put_be32(fields, second);
    put_be32(fields + 4, serial);
    str data(fields, 8);
    data += ' ';
    data += request.call_id;
    data += ' ';
    data += request.from.tag();
    data += ' ';
    data += request.source.adr;
    return hmac_md5(stateless_key, data).leftstr(stateless_mac_bytes);
}

// The nonce issued in a second, with a serial number, to the request's
// dialog and source: one cipher block of the second, the serial and 8 bytes
// of their digest with the dialog and source, then 4 more bytes of that
// digest, 40 hex digits. An onlooker sees neither when the challenges
// began nor how many there were; the block cannot be altered unseen, since
// its digest is inside it.
str stateless_nonce_at(uint32_t second, uint32_t serial, sip_message const& request)
{
    str const mac = stateless_mac(second, serial, request);
    unsigned char block[16];
    put_be32(block, second);
    put_be32(block + 4, serial);
    for (int i = 0; i < 8; i++)
        block[8 + i] = mac.bytes()[i];
    unsigned char sealed[16];
    stateless_cipher.encrypt(block, sealed);
    str const visible(sealed, 16);
    return utils::bin2hex(visible + mac.substr(8), false);
}

void expire_spent_nonces(long long now)
{
    while (!spent_order.empty() &&
        (now - spent_order.front().first > stateless_nonce_life_s || spent_order.size() > max_spent_nonces)) {
        spent_nonces.erase(spent_order.front().second);
        spent_order.pop_front();
    }
}

} // namespace

str stateless_nonce(sip_message const& request)
{
    srv_run_mutex.must_own("stateless_nonce");
    long long const second = stateless_second();
    return stateless_nonce_at(uint32_t(second), uint32_t(++stateless_serial), request);
}

str issued_stateless_nonce(sip_message const& request)
{
    srv_run_mutex.must_own("issued_stateless_nonce");
    long long const now = stateless_second();
    for (str const& value : request.get_other_headers(c_authorization, str(), false, ',')) {
        str const nonce = get_list_element(after_scheme(value), str("nonce"), ',');
        if (nonce.length() != stateless_nonce_digits)
            continue;
        unsigned char sealed[16];
        bool hex = true;
        for (int i = 0; i < 16 && hex; i++) {
            int const high = utils::hex_digit(nonce.bytes()[2 * i]);
            int const low = utils::hex_digit(nonce.bytes()[2 * i + 1]);
            hex = high >= 0 && low >= 0;
            sealed[i] = static_cast<unsigned char>(high * 16 + low);
        }
        if (!hex)
            continue;
        unsigned char block[16];
        stateless_cipher.decrypt(sealed, block);
        long long const issued = get_be32(block);
        if (issued > now || now - issued > stateless_nonce_life_s)
            continue;
        // Lower-case as issued: the text is the key of the spent ones.
        if (stateless_nonce_at(uint32_t(issued), get_be32(block + 4), request) != nonce || spent_nonces.count(nonce))
            continue;
        return nonce;
    }
    return str();
}

void spend_stateless_nonce(str const& nonce)
{
    srv_run_mutex.must_own("spend_stateless_nonce");
    long long const now = stateless_second();
    if (spent_nonces.insert(nonce).second)
        spent_order.emplace_back(now, nonce);
    expire_spent_nonces(now);
}

bool challenge_unknown_account(sip_message& request, std::set<str>& nonces, bool stateless)
{
    sip_uri const& claimed = request.from.addr_spec();
    check_md5(request, nonces, claimed.get_host(), claimed.get_user(), get_nonce_string(), stateless);
    return true;
}

namespace {

// The Authorization or Proxy-Authorization value of one answer.
str digest_value(str const& realm, str const& nonce, str const& response, str const& user, str const& uri,
    str const& qop, str const& nc, str const& cnonce, str const& opaque)
{
    str value = c_digest1 + quoted_string(realm) + c_digest2 + quoted_string(nonce) + c_digest4
        + quoted_string(response) + c_digest5 + quoted_string(user) + c_digest6 + quoted_string(uri);
    if (!qop.empty())
        value += str::sprintf(",qop=%s,nc=%s,cnonce=%s", str::arg_str(quoted_string(qop)), str::arg_str(nc),
            str::arg_str(quoted_string(cnonce)));
    if (!opaque.empty())
        value += str::sprintf(",opaque=%s", str::arg_str(quoted_string(opaque)));
    value += c_digest3;
    return value;
}

} // namespace

str answer_challenge_header(str const& header_name, str const& call_id, std::vector<str> const& challenges,
    str const& default_realm, str const& method, str const& uri, str const& user, str const& password, int slot)
{
    srv_run_mutex.must_own("answer_challenge_header");
    for (str const& challenge : challenges) {
        if (!challenge.strip(white).get_field(0, ' ').icmp(c_digest))
            continue;
        str const list = after_scheme(challenge);
        str const nonce = get_list_element(list, str("nonce"), ',');
        str realm = get_list_element(list, str("realm"), ',');
        str const qop_offer = get_list_element(list, str("qop"), ',');
        str const opaque = get_list_element(list, str("opaque"), ',');
        if (realm.empty())
            realm = default_realm;
        str qop, nc, cnonce;
        for (int i = 0;; i++) {
            str const element = qop_offer.get_field(i, ',').strip(white);
            if (element.empty())
                break;
            if (element != c_auth)
                continue;
            qop = c_auth;
            nc = c_00000001;
            cnonce = get_cnonce_string();
            if (slot >= 0 && slot < call_port_count) {
                call_port& leg = call_ports[slot];
                leg.auth_qop = qop;
                leg.auth_nonce_count = 1;
                leg.auth_realm = realm;
                leg.auth_nonce = nonce;
                leg.auth_user = user;
                leg.auth_password = password;
                leg.auth_opaque = opaque;
                leg.auth_header = header_name;
            }
            // A trunk's REGISTER: its later REGISTERs answer at once.
            trunk* t = method == m_register ? trunk_index_callid(call_id) : nullptr;
            if (t) {
                t->auth_qop = qop;
                t->auth_nc = 1;
                t->auth_realm = utils::own_copy(realm);
                t->auth_nonce = utils::own_copy(nonce);
                t->auth_user_used = user;
                t->auth_password_used = password;
                t->auth_opaque = utils::own_copy(opaque);
                t->auth_header = header_name;
            }
        }
        str const response = auth_md5_hex(nonce, user, realm, password, method, uri, qop, nc, cnonce);
        return digest_value(realm, nonce, response, user, uri, qop, nc, cnonce, opaque);
    }
    return str();
}

bool answer_challenge(sip_message const&, sip_message& request, std::vector<str> const& www_authenticate,
    std::vector<str> const& proxy_authenticate, str const& user, str const& password, int slot)
{
    str const realm = request.from.addr_spec().get_host();
    str const uri = request.request_uri.serialize();
    str value = answer_challenge_header(
        c_authorization, request.call_id, www_authenticate, realm, request.method, uri, user, password, slot);
    if (!value.empty()) {
        request.add_other_header(c_authorization, value);
        return true;
    }
    value = answer_challenge_header(c_proxy_authorization, request.call_id, proxy_authenticate, realm,
        request.method, uri, user, password, slot);
    if (value.empty())
        return false;
    request.add_other_header(c_proxy_authorization, value);
    return true;
}

str leg_cnonce_string(int slot, str const& method, str const& uri)
{
    if (slot < 0 || slot >= call_port_count)
        return str();
    call_port& leg = call_ports[slot];
    if (leg.auth_qop.empty())
        return str();
    // The count is decimal on the wire, as the challenged answer began it.
    leg.auth_nonce_count++;
    str const nc = str::sprintf("%08d", str::arg_int(leg.auth_nonce_count));
    str const cnonce = get_cnonce_string();
    return digest_answer(leg.auth_realm, leg.auth_nonce, leg.auth_user, leg.auth_password, method, uri, leg.auth_qop,
        nc, cnonce, leg.auth_opaque);
}

str digest_answer(str const& realm, str const& nonce, str const& user, str const& password, str const& method,
    str const& uri, str const& qop, str const& nc, str const& cnonce, str const& opaque)
{
    str const response = auth_md5_hex(nonce, user, realm, password, method, uri, qop, nc, cnonce);
    return digest_value(realm, nonce, response, user, uri, qop, nc, cnonce, opaque);
}
