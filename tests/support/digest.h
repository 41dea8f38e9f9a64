#pragma once
// A phone's side of Digest authentication for black-box tests: the value of
// a challenge's parameter, and the Authorization value that answers it (MD5,
// no qop), computed with the project's own hash.

#include <string>

#include "foundation/str.h"
#include "security/auth.h"
#include "tests/support/text.h"

namespace test_support {

// A quoted parameter of a WWW-Authenticate value; empty when absent.
inline std::string digest_param(std::string const& challenge, std::string const& name)
{
    size_t at = challenge.find(name + "=\"");
    if (at == std::string::npos)
        return {};
    at += name.size() + 2;
    return challenge.substr(at, challenge.find('"', at) - at);
}

inline std::string digest_credentials(std::string const& user, std::string const& password,
    std::string const& realm, std::string const& nonce, std::string const& uri, std::string const& method)
{
    std::string const response = test_text::text(auth_md5_hex(str(nonce.c_str()), str(user.c_str()),
        str(realm.c_str()), str(password.c_str()), str(method.c_str()), str(uri.c_str()), str(), str(), str()));
    return "Digest username=\"" + user + "\",realm=\"" + realm + "\",nonce=\"" + nonce + "\",uri=\"" + uri
        + "\",response=\"" + response + "\",algorithm=MD5";
}

} // namespace test_support
