// DNS answers from the network: names with compression pointers read from
// every position, then the datagram taken as the answer of a pending
// question of the type its first byte picks.

#include <cstddef>
#include <cstdint>

#include "runtime/dns.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    str datagram(data, int(size));
    for (int position = 0; position < int(size) && position < 600; position++) {
        str name;
        int next = 0;
        (void)get_domain_name(datagram, position, name, next);
    }

    // A question in flight with the datagram's id, as if it had been sent.
    static dns_resolver::dns_type const types[] = { dns_resolver::dns_a, dns_resolver::dns_srv,
        dns_resolver::dns_naptr, dns_resolver::dns_aaaa };
    int const id = extract_id(datagram);
    dns_resolver::dns_request& r = dns_services.request_map[id];
    r.request_id = id;
    r.request_name = str("example.com");
    r.request_type = types[data[0] & 3];
    r.query_packet = make_query(r.request_name, id, r.request_type);
    dns_services.pending_map[str("example.com")] = id;
    (void)dns_services.process_answer(datagram, id);
    str value;
    (void)dns_services.cache_lookup(str("example.com"), r.request_type, value);
    dns_services.reset();
    return 0;
}
