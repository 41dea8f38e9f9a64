#include "accounts/password_messages.h"

#include "accounts/domain.h"
#include "bus/dispatch.h"
#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap_vocab.h"
#include "db/tables.h"

void soap_send_password(str const& index, str const& username, str const& password)
{
    using namespace soap;
    str out = c_send_password_start;
    bus_add_text(out, c_index_start, c_index_end, index);
    if (!username.empty())
        bus_add_text(out, c_username_start, c_username_end, username);
    if (!password.empty())
        bus_add_text(out, c_password_start, c_password_end, password);
    out += c_send_password_end;
    soap_send(out);
}

void request_password_message(str const& body)
{
    str const index = bus_field(body, str("Index"));
    str const user = bus_field(body, str("User"));
    str const domain_name = bus_field(body, str("Domain"));
    str username, password;
    int const domain = find_domain(domain_name);
    int const account = domain ? find_user(domain, user, false) : 0;
    if (account) {
        username = user;
        password = get_extension_parm(account, extensions_sip_password);
    }
    soap_send_password(index, username, password);
}

void install_password_messages() { bus_install(soap::c_request_password, &request_password_message); }
