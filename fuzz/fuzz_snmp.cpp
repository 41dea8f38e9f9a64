// SNMP requests from outside through the agent: a datagram is answered only
// when it is a whole SNMPv1 GetRequest with the community, and then with a
// whole GetResponse carrying the request's id and at most its bindings, each
// naming an object identifier the request asked for.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_tables.h"
#include "mgmt/snmp.h"

namespace {

str const community("fuzz-community");

// The content of the next element (tag checked), or false.
bool next(str const& in, int& at, int end, int tag, str& content)
{
    if (end - at < 2 || in[at] != tag)
        return false;
    int length = in[at + 1];
    at += 2;
    if (length & 0x80) {
        int const n = length & 0x7f;
        if (n < 1 || n > 3 || end - at < n)
            return false;
        length = 0;
        for (int i = 0; i < n; i++)
            length = length << 8 | in[at++];
    }
    if (length > end - at)
        return false;
    content = in.substr(at, length);
    at += length;
    return true;
}

// The parts of a GetRequest or GetResponse; false when it is not whole.
bool split(str const& m, int pdu_tag, str& id, int& bindings, str& list)
{
    int at = 0;
    str body, version, name, pdu;
    if (!next(m, at, m.length(), 0x30, body) || at != m.length())
        return false;
    int b = 0;
    if (!next(body, b, body.length(), 0x02, version) || version != str("\0", 1) ||
        !next(body, b, body.length(), 0x04, name) || name != community || !next(body, b, body.length(), pdu_tag, pdu) ||
        b != body.length())
        return false;
    int p = 0;
    str status, index;
    int const id_start = p;
    if (!next(pdu, p, pdu.length(), 0x02, status))
        return false;
    id = pdu.substr(id_start, p - id_start);
    if (!next(pdu, p, pdu.length(), 0x02, status) || !next(pdu, p, pdu.length(), 0x02, index) ||
        !next(pdu, p, pdu.length(), 0x30, list) || p != pdu.length())
        return false;
    bindings = 0;
    for (int l = 0; l < list.length();) {
        // A request may carry other elements in its list (skipped).
        int const tag = list[l];
        str one;
        if (!next(list, l, list.length(), tag, one) || (tag != 0x30 && pdu_tag == 0xA2))
            return false;
        if (tag == 0x30)
            bindings++;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (fuzz_tables("fuzz-snmp")) {
        int const gateway = trunks.add_row(false);
        trunks.set(gateway, trunks_type, str("gateway"), false, false);
        int const provider = trunks.add_row(false);
        trunks.set(provider, trunks_type, trunks_type_register, false, false);
    }
    str const in(data, static_cast<int>(size));
    str const a = snmp_answer(in, community);
    if (a.empty())
        return 0;
    str request_id, answer_id, request_list, answer_list;
    int asked = 0, answered = 0;
    fuzz_expect(split(in, 0xA0, request_id, asked, request_list), "answered only a whole v1 GetRequest", in, a);
    fuzz_expect(split(a, 0xA2, answer_id, answered, answer_list), "the answer is a whole GetResponse", in, a);
    fuzz_expect(answer_id == request_id, "the request's id comes back", request_id, answer_id);
    fuzz_expect(answered <= asked, "no more bindings than asked", in, a);
    // Each answered object identifier is one the request named.
    for (int l = 0; l < answer_list.length();) {
        str one, oid;
        next(answer_list, l, answer_list.length(), 0x30, one);
        int o = 0;
        next(one, o, one.length(), 0x06, oid);
        fuzz_expect(request_list.find(one.substr(0, o)) >= 0, "an object identifier of the request", in, one);
    }
    return 0;
}
