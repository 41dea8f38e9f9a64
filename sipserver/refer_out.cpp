#include "sipserver/refer_out.h"

#include "bus/envelope.h"
#include "bus/ssoap.h"
#include "bus/ssoap_vocab.h"
#include "foundation/utils.h"
#include "foundation/xml_utils.h"
#include "sip/sip_message.h"
#include "sipserver/regserv.h"

namespace {

str const refer_contact("<sip:{x-pre-adr}:{x-pre-port};transport={x-pre-trans}>");
str const h_refer_to("Refer-To");

struct refer_fields {
    str call_id, from, to, registration;

    static void take(void* context, str const& name, str const& value)
    {
        using namespace ssoap;
        auto& f = *static_cast<refer_fields*>(context);
        if (name == c_header_call_id)
            f.call_id = xml_tree::xml2txt(value);
        else if (name == c_header_from)
            f.from = xml_tree::xml2txt(value);
        else if (name == c_header_to)
            f.to = xml_tree::xml2txt(value);
        else if (name == c_header_registration)
            f.registration = xml_tree::xml2txt(value);
    }
};

} // namespace

void registrar_send_refer(str const& body)
{
    refer_fields f;
    bus_read_fields(body, &refer_fields::take, &f);
    auto const it = reg_ins.find(f.registration);
    if (it == reg_ins.end())
        return;
    // The REFER is named after the leg it concerns. Without one it gets a
    // Call-ID of its own: a shared "-1" would make unrelated REFERs one
    // dialog at the device, and a guessable one.
    int const slot = lookup_index(f.call_id);
    str const id = slot >= 0 ? str::sprintf("%d", str::arg_int(slot)) : utils::generate_randpat(10) + str("@pbx");
    from_to_spec from(f.from);
    from.set_tag(utils::generate_randpat(10));
    sip_message refer(m_refer, from, from_to_spec(f.from), id, str());
    refer.contact.push_back(from_to_spec(refer_contact));
    refer.set_other_header(h_refer_to, f.to);
    it->second->send_request(refer);
}
