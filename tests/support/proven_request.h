#pragma once
// A request of a registered account as a phone sends it: first without
// credentials, then, when challenged, with the account's Digest answer.

#include <string>

#include "tests/support/digest.h"
#include "tests/support/sip_peer.h"

namespace test_support {

// The request, challenged, then sent with the account's credentials: the
// final answer's status (0 when none came).
inline int proven_request(sip_peer& phone, int& cseq, std::string const& method, std::string const& uri,
    std::string const& user, std::string const& password, std::string const& headers, std::string const& body)
{
    auto request = [&](std::string const& authorization) {
        std::string t = method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/{transport} {host};branch={branch}\r\n"
            "Max-Forwards: 70\r\nFrom: <sip:" + user + "@localhost>;tag={tag}\r\nTo: <sip:" +
            (method == "REGISTER" ? user : std::string("41")) + "@localhost>\r\nCall-ID: {call-id}\r\nCSeq: " +
            std::to_string(cseq) + " " + method + "\r\nContact: <sip:" + user + "@{host}>\r\n" + headers;
        if (!authorization.empty())
            t += "Authorization: " + authorization + "\r\n";
        return t + "Content-Length: {content-length}\r\n\r\n" + body;
    };
    auto final_answer = [&] {
        std::string const want = std::to_string(cseq) + " " + method;
        return phone.expect(
            [&](sip_text const& m) { return m.is_response() && m.status() >= 200 && m.header("CSeq") == want; });
    };
    int status = 0;
    if (phone.send(request(""))) {
        auto first = final_answer();
        cseq++;
        if (first && first->status() == 401) {
            std::string const nonce = test_support::digest_param(first->header("WWW-Authenticate"), "nonce");
            if (phone.send(request(test_support::digest_credentials(user, password, "localhost", nonce, uri, method))))
                if (auto answered = final_answer())
                    status = answered->status();
        } else if (first) {
            status = first->status();
        }
    }
    cseq++;
    phone.new_call();
    return status;
}

} // namespace test_support
