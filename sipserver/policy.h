#pragma once
// Whether a request that reaches the server may be processed (the trusted
// address list and the Digest check of the server side), and the answers to
// the challenges other parties put to the server's own requests. Everything
// here runs on the SIP threads under srv_run_mutex.

#include <set>
#include <vector>

#include "foundation/str.h"

class sip_message;

// The most nonces one owner keeps open; the oldest-looking (smallest) goes.
constexpr int max_open_nonces = 256;

// 32 and 8 lower-case hex digits from the kernel's generator.
str get_nonce_string();
str get_cnonce_string();

// The source outside a non-empty trusted list: 403 sent, true. Counts as an
// authentication failure.
bool check_trusted_ip(sip_message& request, str const& trusted);

// The Digest check with the expected credentials: true when the request must
// go no further (a 401 was sent). An empty password passes only when the
// setting allow_empty_passwords is "true"; otherwise it is challenged and can
// never pass. With stateless, the 401 carries a stateless_nonce and goes out
// with send_stateless_response: nothing is kept for it.
bool check_md5(sip_message& request, std::set<str>& nonces, str const& realm, str const& user,
    str const& password, bool stateless = false);

// The 401 of check_md5 for the account the request's From names, where no
// credentials are known for it: a password nobody knows, so that the answer
// is that of an account that exists and the challenge can never be met.
// Always true.
bool challenge_unknown_account(sip_message& request, std::set<str>& nonces, bool stateless = false);

// A new call's challenge, made before anything is taken for the call: its
// nonce proves itself (the second it was issued in and a serial number of
// the challenge, enciphered with a keyed digest of both, the Call-ID, the
// From tag and the source address), so the server keeps nothing for the
// many challenges that are never answered, and shows nobody when it first
// challenged or how often since.
str stateless_nonce(sip_message const& request);
// The nonce of the first of the request's Authorization values that
// stateless_nonce issued for this dialog and source less than 32 s ago and
// that no leg has taken yet; empty when none is. The credentials are not
// checked here: the leg that takes the nonce checks them against its policy.
str issued_stateless_nonce(sip_message const& request);
// A leg took the nonce: no later request may bring it again.
void spend_stateless_nonce(str const& nonce);
// The 401 that challenges the request for realm with nonce, with a Warning
// when one is given.
sip_message challenge_response(
    sip_message const& request, str const& realm, str const& nonce, str const& warning = str());

// One Authorization value against the expected credentials and the request's
// method and Request-URI: true when it proves them. username, realm and uri
// must be there and equal what was asked; the nonce must be open, and is
// spent by this use whatever the outcome. nonce_known tells whether it was
// open; wrong_credentials whether the value tried and failed (a guess, not a
// stale nonce).
bool check_authentication(str const& credentials, sip_message const& request, str const& realm, str const& user,
    str const& password, std::set<str>& nonces, bool& nonce_known, bool& wrong_credentials);

// The User-Agent of the 401 and 403 answers; empty when the setting is.
str policy_user_agent();

// Client side: adds Authorization or Proxy-Authorization for the challenges
// of a 401 or 407 to the request to repeat; true when it did. The slot of a
// call leg (-1 for none) keeps the challenge for later requests of the leg.
bool answer_challenge(sip_message const& response, sip_message& request, std::vector<str> const& www_authenticate,
    std::vector<str> const& proxy_authenticate, str const& user, str const& password, int slot);
// The header value answering the first Digest challenge of the list; empty
// when none is one.
str answer_challenge_header(str const& header_name, str const& call_id, std::vector<str> const& challenges,
    str const& default_realm, str const& method, str const& uri, str const& user, str const& password, int slot);
// The Authorization value proving user and password for the stored or
// given challenge fields (qop, nc and cnonce empty for an answer without
// qop).
str digest_answer(str const& realm, str const& nonce, str const& user, str const& password, str const& method,
    str const& uri, str const& qop, str const& nc, str const& cnonce, str const& opaque);
// The answer of a call leg's next request from the challenge the leg keeps,
// counting one more use of its nonce; empty when it keeps none.
str leg_cnonce_string(int slot, str const& method, str const& uri);
