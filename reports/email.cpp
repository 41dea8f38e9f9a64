// MIME multipart helpers.

#include "reports/email.h"

std::vector<str> mime_split_up(str const& body, str const& boundary)
{
    std::vector<str> parts;
    str const delimiter = str("--") + boundary;
    str rest = body;
    while (!rest.empty()) {
        int const at = rest.find(delimiter);
        if (at < 0)
            break; // a piece without a delimiter after it is not a part
        if (at > 0)
            parts.push_back(rest.leftstr(at));
        rest = rest.substr(at + delimiter.length());
        if (rest.length() >= 2 && rest[0] == '-' && rest[1] == '-')
            break;
        if (rest.length() >= 2 && rest[0] == '\r' && rest[1] == '\n')
            rest = rest.substr(2);
    }
    return parts;
}
