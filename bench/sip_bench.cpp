// Parse and re-write of the values every SIP packet carries: URIs, From/To
// values and SDP bodies, per item.

#include <benchmark/benchmark.h>

#include <vector>

#include "sip/from_to_spec.h"
#include "sip/sip_message.h"
#include "sip/sdp.h"
#include "sip/sip_uri.h"

namespace {
std::vector<str> const& uris()
{
    static std::vector<str> const v = {
        str("sip:alice@example.com"),
        str("sips:bob@[2001:db8::1]:5061;transport=tls"),
        str("sip:+4930123456@gw.example.net;user=phone"),
        str("sip:41@192.168.1.10:5060;transport=udp;lr"),
        str("sip:pbx.example.com;maddr=10.0.0.1?Subject=hi&Priority=urgent"),
    };
    return v;
}

std::vector<str> const& from_to_values()
{
    static std::vector<str> const v = {
        str("\"Alice Smith\" <sip:alice@example.com>;tag=1928301774"),
        str("Bob <sips:bob@[2001:db8::1]>"),
        str("sip:carol@example.com;tag=abc"),
        str("<sip:41@10.0.0.1;transport=tcp>;expires=3600"),
    };
    return v;
}

str const& sdp_body()
{
    static str const b("v=0\r\no=- 123456 654321 IN IP4 192.168.1.10\r\ns=-\r\nc=IN IP4 192.168.1.10\r\nt=0 0\r\n"
                       "m=audio 49170 RTP/AVP 0 8 18 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                       "a=rtpmap:18 G729/8000\r\na=fmtp:18 annexb=no\r\na=rtpmap:101 telephone-event/8000\r\n"
                       "a=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n");
    return b;
}

struct lock_mode {
    explicit lock_mode(benchmark::State& state) { single_thread_mode = state.range(0) == 0; }
    ~lock_mode() { single_thread_mode = false; }
};

void BM_uri_parse_and_write(benchmark::State& state)
{
    lock_mode mode(state);
    auto const& all = uris();
    size_t i = 0;
    for (auto _ : state) {
        sip_uri u(all[i]);
        benchmark::DoNotOptimize(u.get_host());
        // A change makes the value write itself anew.
        u.set_parameter(str("rport"), str());
        benchmark::DoNotOptimize(u.serialize());
        i = (i + 1) % all.size();
    }
}
BENCHMARK(BM_uri_parse_and_write)->Arg(1)->Arg(0);

// Transaction matching compares request URIs: typical ones, parsed once.
void BM_uri_equal(benchmark::State& state)
{
    lock_mode mode(state);
    auto const& all = uris();
    std::vector<sip_uri> a, b;
    for (str const& u : all) {
        a.emplace_back(u);
        b.emplace_back(u);
        (void)a.back().get_host();
        (void)b.back().get_host();
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(a[i] == b[i]);
        i = (i + 1) % all.size();
    }
}
BENCHMARK(BM_uri_equal)->Arg(1)->Arg(0);
// Locks stay live whenever several threads run.
BENCHMARK(BM_uri_equal)->Arg(1)->Threads(4);

// A peer's URI with range(1) parameters against the same in reverse order.
void BM_uri_equal_many_parameters(benchmark::State& state)
{
    lock_mode mode(state);
    str a("sip:h"), b("sip:h");
    for (int i = 0; i < state.range(1); ++i) {
        a += str::sprintf(";p%d=%d", str::arg_int(i), str::arg_int(i % 7));
        b += str::sprintf(
            ";P%d=%d", str::arg_int(int(state.range(1)) - 1 - i), str::arg_int((int(state.range(1)) - 1 - i) % 7));
    }
    sip_uri const ua(a), ub(b);
    (void)ua.get_host();
    (void)ub.get_host();
    for (auto _ : state)
        benchmark::DoNotOptimize(ua == ub);
    state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_uri_equal_many_parameters)->Args({1, 16})->Args({1, 1000})->Args({1, 13000})->Threads(1)->Threads(4);

void BM_from_to_parse_and_write(benchmark::State& state)
{
    lock_mode mode(state);
    auto const& all = from_to_values();
    size_t i = 0;
    for (auto _ : state) {
        from_to_spec f(all[i]);
        benchmark::DoNotOptimize(f.tag());
        f.set_tag(str("a1b2c3d4"));
        benchmark::DoNotOptimize(f.content());
        i = (i + 1) % all.size();
    }
}
BENCHMARK(BM_from_to_parse_and_write)->Arg(1)->Arg(0);

void BM_sdp_parse_and_write(benchmark::State& state)
{
    lock_mode mode(state);
    for (auto _ : state) {
        sdp body(sdp_body());
        benchmark::DoNotOptimize(body.serialize(true));
    }
}
BENCHMARK(BM_sdp_parse_and_write)->Arg(1)->Arg(0);

// A typical INVITE from a desk phone, about 1 KB.
str const& invite()
{
    static str const m(
        str("INVITE sip:41@192.168.1.10;user=phone SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.168.1.20:5060;branch=z9hG4bK-d8754z-3b43c2f1f5e0a9c4;rport\r\n"
            "Max-Forwards: 70\r\n"
            "Contact: "
            "<sip:40@192.168.1.20:5060;transport=udp>;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-000B82A1B2C3>"
            "\"\r\n"
            "To: <sip:41@192.168.1.10;user=phone>\r\n"
            "From: \"Alice Smith\" <sip:40@192.168.1.10;user=phone>;tag=7f3c2a91\r\n"
            "Call-ID: 4e2b9c1d-6a7f-4c3e-9b8a-1d2c3b4a5f6e@192.168.1.20\r\n"
            "CSeq: 1 INVITE\r\n"
            "Allow: INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, OPTIONS, INFO, SUBSCRIBE, UPDATE, PRACK, MESSAGE\r\n"
            "Supported: replaces, timer, 100rel\r\n"
            "User-Agent: DeskPhone 5.2.1\r\n"
            "Allow-Events: talk, hold, conference, refer, check-sync\r\n"
            "Content-Type: application/sdp\r\n"
            "Content-Length: ") +
        str::sprintf("%d", str::arg_int(sdp_body().length())) + str("\r\n\r\n") + sdp_body());
    return m;
}

// What the SIP server does with every request: parse it, read the headers it
// routes by, and write it out again for the next hop.
void BM_invite_parse_read_write(benchmark::State& state)
{
    lock_mode mode(state);
    static unsigned char const peer[4] = {192, 168, 1, 30};
    str const destination(peer, 4);
    transport_type const udp_transport(1);
    for (auto _ : state) {
        sip_message m(invite());
        benchmark::DoNotOptimize(m.via.front());
        benchmark::DoNotOptimize(m.from.tag());
        benchmark::DoNotOptimize(m.to.tag());
        benchmark::DoNotOptimize(m.call_id);
        benchmark::DoNotOptimize(m.cseq);
        benchmark::DoNotOptimize(m.request_uri.get_user());
        benchmark::DoNotOptimize(m.contact.front().addr_spec().get_host());
        benchmark::DoNotOptimize(m.serialize(destination, udp_transport));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(invite().length()));
}
BENCHMARK(BM_invite_parse_read_write)->Arg(1)->Arg(0);

// The same on 1, 2 and 4 threads with locks live, each thread on messages of
// its own as each socket thread receives its own packets.
void BM_invite_threads(benchmark::State& state)
{
    if (state.thread_index() == 0)
        single_thread_mode = false;
    static unsigned char const peer[4] = {192, 168, 1, 30};
    str const destination(peer, 4);
    transport_type const udp_transport(1);
    str const packet(invite().bytes(), invite().length());
    for (auto _ : state) {
        sip_message m(packet);
        benchmark::DoNotOptimize(m.via.front());
        benchmark::DoNotOptimize(m.from.tag());
        benchmark::DoNotOptimize(m.call_id);
        benchmark::DoNotOptimize(m.serialize(destination, udp_transport));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_invite_threads)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
}

BENCHMARK_MAIN();
