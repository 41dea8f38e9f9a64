#include "features/im.h"

#include <set>

#include "accounts/registration.h"
#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap_vocab.h"
#include "callcontrol/messages.h"
#include "db/tables.h"
#include "foundation/utils.h"
#include "foundation/xml_utils.h"

namespace {

// One SendMessage to the bindings named by their Call-IDs.
void post_message(std::set<str> const& ids, int sender, int recipient, str const& body, str const& type,
    str const& subject)
{
    using namespace soap;
    str out = c_send_message_start;
    for (str const& id : ids)
        bus_add_text(out, c_id_start, c_id_end, id);
    bus_add_text(out, c_call_id_start, c_call_id_end, utils::generate_randpat(8) + str("@pbx"));
    bus_add_text(out, c_from_start, c_from_end, get_canonical_name(sender, str()));
    bus_add_text(out, c_to_start, c_to_end, get_canonical_name(recipient, str()));
    bus_add_text(out, c_method_start, c_method_end, str("MESSAGE"));
    bus_add_text(out, c_type_start, c_type_end, type);
    bus_add_text(out, c_body2_start, c_body2_end, body);
    if (!subject.empty()) {
        out += str("<OtherHeader name=");
        out += xml_tree::txt2att(str("Subject"));
        out += str(">");
        out += xml_tree::txt2xml(subject);
        out += str("</OtherHeader>");
    }
    out += c_send_message_end;
    soap_send(out);
}

} // namespace

int send_im(int sender, int recipient, str const& body, str const& type, str const& subject)
{
    std::set<str> ids;
    std::set<int> const rows = get_registrations(recipient, str());
    for (int row : rows)
        ids.insert(registrations.get(row, registrations_callid));
    post_message(ids, sender, recipient, body, type, subject);
    return int(rows.size());
}

void send_im_binding(int registration, int sender, int recipient, str const& body, str const& type,
    str const& subject)
{
    str const id = registrations.get(registration, registrations_callid);
    if (!id.empty())
        post_message({id}, sender, recipient, body, type, subject);
}

void install_send_im() { text_services.send_im = &send_im; }
