// Session descriptions from the network: written (with and without the
// crypto lines), with the placeholders filled as the message writer fills
// them, and read back: a second round writes exactly the text of the first,
// and the whole text gives back the same media descriptions, connection
// address, session name, timing and attribute lines. An SRTP profile with
// no key line beside it goes out as its plain twin, as the writer means to.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "sip/sdp.h"
#include "sip/sip_message.h"

namespace {

str written(sdp const& d, bool keep_crypto)
{
    static unsigned char const loop4[4] = {127, 0, 0, 1};
    static str const v4(loop4, 4);
    return replace_x_pre(d.serialize(keep_crypto), v4, transport_type(1), str());
}

bool any_key(std::vector<str> const& lines)
{
    for (str const& a : lines)
        if (!a.empty() && drop_crypto_lines(a).empty())
            return true;
    return false;
}

// The profile a media line is read back with: an SRTP one without a key at
// the session or in its part is written as plain RTP.
str profile_read_back(sdp const& d, m_line const& m)
{
    static str const savpf("RTP/SAVPF"), avpf("RTP/AVPF");
    bool const savp = m.protocol == m_line::m_rtp_savp;
    if ((!savp && m.protocol != savpf) || any_key(m.attributes) || any_key(d.attributes))
        return m.protocol;
    return savp ? m_line::m_rtp_avp : avpf;
}

void expect_same_texts(std::vector<str> const& a, std::vector<str> const& b, char const* what)
{
    fuzz_expect(a.size() == b.size(), what);
    for (size_t i = 0; i < a.size(); ++i)
        fuzz_expect(a[i] == b[i], what, a[i], b[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 262144)
        return 0;
    str text(data, int(size));
    sdp body(text);
    for (bool keep_crypto : {true, false}) {
        str const once = written(body, keep_crypto);
        sdp again(once);
        str const twice = written(again, keep_crypto);
        fuzz_expect(once == twice, "SDP written twice", once, twice);
        // Which lines go out without crypto is the writer's rule; the values
        // are compared on the whole text.
        if (!keep_crypto || holds_placeholder(text))
            continue;
        fuzz_expect(body.connection_address == again.connection_address, "connection address",
            body.connection_address, again.connection_address);
        fuzz_expect(body.session_name == again.session_name, "session name", body.session_name, again.session_name);
        fuzz_expect(body.timing == again.timing, "timing", body.timing, again.timing);
        expect_same_texts(body.attributes, again.attributes, "session attribute lines");
        fuzz_expect(body.media.size() == again.media.size(), "media descriptions");
        for (size_t i = 0; i < body.media.size(); ++i) {
            m_line const& a = body.media[i];
            m_line const& b = again.media[i];
            // Empty fields are written as "-" or "0", an empty format list as
            // " 0": what the writer fills in is not compared.
            fuzz_expect((a.media.empty() || a.media == b.media) && (a.port.empty() || a.port == b.port) &&
                    (a.protocol.empty() || profile_read_back(body, a) == b.protocol),
                "m= line", a.media + str(" ") + a.port + str(" ") + a.protocol,
                b.media + str(" ") + b.port + str(" ") + b.protocol);
            if (!a.formats.empty())
                expect_same_texts(a.formats, b.formats, "formats");
            expect_same_texts(a.attributes, b.attributes, "media attribute lines");
        }
    }
    return 0;
}
