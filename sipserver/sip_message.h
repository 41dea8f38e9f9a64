#pragma once
// A SIP message as the packet trace reads it: the method its CSeq names and
// the call leg it belongs to. Header-only until the SIP parser exists; the
// trace needs no more than these two fields, taken from the raw packet.

#include "foundation/gstrings.h"
#include "foundation/str.h"
#include "foundation/utils.h"

struct sip_message {
    // The second field of the CSeq value; a response carries the method of
    // its request.
    str cseq_method;
    // -1 when the message belongs to no call leg, otherwise the leg's slot,
    // 0 to 511.
    int call_port = -1;

    sip_message() = default;
    explicit sip_message(str const& packet, int port = -1)
        : cseq_method(cseq_method_of(packet))
        , call_port(port)
    {
    }

    // Only the header block is searched: a body (a sipfrag, say) may carry
    // a CSeq of another message. Without a CSeq a request still names its
    // method in the start line.
    static str cseq_method_of(str const& packet)
    {
        str header = utils::get_header(packet);
        if (header.empty())
            header = packet; // no empty line: all of it is header
        str method = header.get_record_content(c_cseq, ':', str::lws).get_field(1, ' ');
        if (!method.empty())
            return method;
        str first = packet.get_field(0, ' ');
        static str const version_prefix("SIP/");
        if (first.length() >= version_prefix.length() && first.leftstr(version_prefix.length()) == version_prefix)
            return str();
        return first;
    }
};
