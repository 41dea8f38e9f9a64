// Whole SIP messages from the network: parse, read the headers the SIP server
// reads, and write the message for an IPv4 and an IPv6 peer. A well-formed
// message reads back from its written text with the same values, and is
// well-formed again.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "sip/sip_message.h"

namespace {

void expect_same_list(std::vector<from_to_spec> const& a, std::vector<from_to_spec> const& b, char const* what)
{
    fuzz_expect(a.size() == b.size(), what, str::sprintf("%d", str::arg_int(int(a.size()))),
        str::sprintf("%d", str::arg_int(int(b.size()))));
    for (size_t i = 0; i < a.size(); ++i)
        expect_same_name_addr(a[i], b[i], what);
}

void expect_same_texts(std::vector<str> const& a, std::vector<str> const& b, char const* what)
{
    fuzz_expect(a.size() == b.size(), what, str::sprintf("%d", str::arg_int(int(a.size()))),
        str::sprintf("%d", str::arg_int(int(b.size()))));
    for (size_t i = 0; i < a.size(); ++i)
        fuzz_expect(same_text(a[i], b[i]), what, a[i], b[i]);
}

void expect_same(sip_message const& m, sip_message const& again)
{
    fuzz_expect(again.malformed == nullptr, "written message is well-formed", str(again.malformed ? again.malformed : ""));
    fuzz_expect(m.is_request == again.is_request, "kind");
    fuzz_expect(m.method == again.method, "method", m.method, again.method);
    fuzz_expect(same_text(uri_parts(m.request_uri), uri_parts(again.request_uri)), "Request-URI",
        uri_parts(m.request_uri), uri_parts(again.request_uri));
    fuzz_expect(m.status_code == again.status_code, "status code");
    fuzz_expect(m.reason_phrase == again.reason_phrase, "reason phrase", m.reason_phrase, again.reason_phrase);
    expect_same_name_addr(m.from, again.from, "From");
    expect_same_name_addr(m.to, again.to, "To");
    fuzz_expect(m.call_id == again.call_id, "Call-ID", m.call_id, again.call_id);
    fuzz_expect(m.cseq == again.cseq && m.cseq_method == again.cseq_method, "CSeq", m.cseq_method, again.cseq_method);
    fuzz_expect(!m.is_request || m.max_forwards == again.max_forwards, "Max-Forwards");
    fuzz_expect(m.expires == again.expires, "Expires", m.expires, again.expires);
    expect_same_texts(m.via, again.via, "Via");
    expect_same_list(m.route, again.route, "Route");
    expect_same_list(m.record_route, again.record_route, "Record-Route");
    expect_same_list(m.path, again.path, "Path");
    expect_same_list(m.contact, again.contact, "Contact");
    fuzz_expect(m.other_headers.size() == again.other_headers.size(), "other headers");
    for (size_t i = 0; i < m.other_headers.size(); ++i) {
        fuzz_expect(m.other_headers[i].name == again.other_headers[i].name, "other header name",
            m.other_headers[i].name, again.other_headers[i].name);
        fuzz_expect(m.other_headers[i].value == again.other_headers[i].value, "other header value",
            m.other_headers[i].value, again.other_headers[i].value);
    }
    fuzz_expect(m.content_type == again.content_type, "Content-Type", m.content_type, again.content_type);
    fuzz_expect(m.sdp_bodies.size() == again.sdp_bodies.size(), "SDP bodies");
    // An SDP body reads back to one that writes the same text (the SDP
    // target checks the values themselves).
    for (size_t i = 0; i < m.sdp_bodies.size(); ++i) {
        str const once = m.sdp_bodies[i].serialize(true);
        str const twice = again.sdp_bodies[i].serialize(true);
        fuzz_expect(once == twice, "SDP body", once, twice);
    }
    expect_same_texts(m.other_bodies, again.other_bodies, "other bodies");
    expect_same_texts(m.sdp_part_headers, again.sdp_part_headers, "SDP part headers");
    expect_same_texts(m.other_part_headers, again.other_part_headers, "other part headers");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 262144)
        return 0;
    static unsigned char const loop4[4] = {127, 0, 0, 1};
    static unsigned char const loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static str const v4(loop4, 4), v6(loop6, 16);
    str text(data, int(size));
    sip_message m(text);
    (void)m.get_header(str("CSeq"));
    (void)m.get_headers(str("Contact"));
    (void)m.get_headers(str("Supported"));
    (void)m.serialize(v4, transport_type(1));
    // Over TLS the SDP keeps its crypto lines, so every value can come back.
    str const written = m.serialize(v6, transport_type(3));
    sip_message again(written);
    (void)(again == m);
    if (!m.malformed && !m.empty() && !holds_placeholder(text))
        expect_same(m, again);
    return 0;
}
