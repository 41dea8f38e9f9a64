#pragma once
// A scripted phone of the daemon tests that speak PCMU tones: its SIP peer
// on a loopback address of its own, its media socket, the dialog it is in,
// and what it heard; registered afresh, calling a number, its requests in
// the dialog, keys as INFO or as telephone events in its media, and phones
// speaking in real time.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "media/codec.h"
#include "tests/support/call_audio.h"
#include "tests/support/rtp_phone.h"
#include "tests/support/sdp.h"
#include "tests/support/sip_peer.h"

namespace test_support {

// A PCMU offer on the port, with a direction line ("a=sendonly\r\n").
inline std::string pcmu_offer_on(int port, std::string const& direction = "")
{
    return std::string(test_sdp::offer_session) + "m=audio " + std::to_string(port)
        + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" + direction;
}

struct scripted_phone {
    std::string name;
    double hz = 0; // its voice; 0: silent
    bool sends = true; // false: sends no media at all, as with voice activity detection
    bool events = false; // offers telephone-event (101): typed keys go in the media
    std::string typed; // keys still to go out as events, one after the other
    int key_step = 0;
    uint32_t key_ts = 0;
    sip_peer sip;
    rtp_phone media;
    int daemon_rtp = 0;
    std::string uri, from, to, call_id;
    int cseq = 1;
    int sent = 0;
    std::vector<int16_t> heard;
    std::set<std::string> calls_seen;

    // A packet it heard: PCMU in its place by its timestamp, the few packets
    // a busy sender skipped heard as silence, so that the audio keeps its
    // timing (a larger jump is a new source and fills nothing).
    uint32_t next_ts = 0;
    int gaps = 0;
    void hear(std::vector<unsigned char> const& packet)
    {
        if ((packet[1] & 0x7f) != 0)
            return;
        uint32_t const ts =
            uint32_t(packet[4]) << 24 | uint32_t(packet[5]) << 16 | uint32_t(packet[6]) << 8 | packet[7];
        uint32_t const missing = ts - next_ts;
        if (!heard.empty() && missing > 0 && missing <= 800) {
            heard.insert(heard.end(), missing, 0);
            gaps++;
        }
        for (size_t i = 12; i < packet.size(); i++)
            heard.push_back(ulaw2linear[packet[i]]);
        next_ts = ts + uint32_t(packet.size() - 12);
    }

    // The last `ms` of what it heard at the frequency.
    double recent(double f, int ms = 300) const
    {
        size_t const n = std::min(heard.size(), size_t(ms) * 8);
        return tone_level(heard.data() + heard.size() - n, n, f);
    }

    // Opens the peer on 127.0.0.(name - 39), sending to the port.
    bool open(std::string const& phone_name, double voice, int sip_port)
    {
        name = phone_name;
        hz = voice;
        sip.source = "127.0.0." + std::to_string(std::stoi(name) - 39);
        return sip.open(sip_peer::udp, AF_INET, sip_port);
    }

    // Bindings left by an earlier phone of the account go first.
    bool register_afresh()
    {
        std::string clear = register_request(name);
        std::string const contact = "Contact: <sip:" + name + "@{host}>";
        clear.replace(clear.find(contact), contact.size(), "Contact: *");
        clear.replace(clear.find("Expires: 3600"), 13, "Expires: 0");
        sip.send(clear);
        if (!sip.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}}))
            return false;
        sip.new_call();
        sip.send(register_request(name));
        return bool(sip.expect("SIP/2.0 200", {{"CSeq", "1 REGISTER"}}));
    }

    std::string in_dialog(std::string const& method, int n, std::string const& type = "",
        std::string const& body = "") const
    {
        std::string m = method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch};rport\r\n"
            "Max-Forwards: 70\r\nFrom: " + from + "\r\nTo: " + to + "\r\nCall-ID: " + call_id
            + "\r\nCSeq: " + std::to_string(n) + " " + method + "\r\nContact: <sip:" + name + "@{host}>\r\n";
        if (!type.empty())
            m += "Content-Type: " + type + "\r\n";
        return m + "Content-Length: {content-length}\r\n\r\n" + body;
    }

    // The next 20 ms of its media: the typed key's event (each key held for
    // three packets, ended by three, then two of voice), else its voice.
    std::vector<unsigned char> next_packet()
    {
        uint32_t const ssrc = 0x1000 + uint32_t(std::stoi(name));
        int const n = sent++;
        if (typed.empty() || key_step >= 6) {
            if (!typed.empty() && ++key_step == 8) {
                typed.erase(0, 1);
                key_step = 0;
            }
            return pcmu_tone_packet(hz, n, ssrc, 6000);
        }
        char const k = typed[0];
        int const code = k == '*' ? 10 : k == '#' ? 11 : k - '0';
        if (key_step == 0)
            key_ts = uint32_t(n) * 160;
        bool const end = key_step >= 3;
        int const duration = end ? 480 : 160 * (key_step + 1);
        key_step++;
        return rtp_event_packet(code, end, duration, n, key_ts, 101, ssrc);
    }

    void invite(std::string const& number)
    {
        // Keys of an earlier call that did not go out stay there.
        typed.clear();
        key_step = 0;
        sip.new_call();
        sip.send("INVITE sip:" + number + "@localhost SIP/2.0\r\n"
                 "Via: SIP/2.0/UDP {host};branch={branch};rport\r\nMax-Forwards: 70\r\n"
                 "From: <sip:" + name + "@localhost>;tag={tag}\r\nTo: <sip:" + number + "@localhost>\r\n"
                 "Call-ID: {call-id}\r\nCSeq: 1 INVITE\r\nContact: <sip:" + name + "@{host}>\r\n"
                 "Content-Type: application/sdp\r\nContent-Length: {content-length}\r\n\r\n"
            + (events ? std::string(test_sdp::offer_session) + "m=audio " + std::to_string(media.port)
                      + " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
                      : pcmu_offer_on(media.port)));
    }

    // The final answer to the INVITE of the current call; true when it was
    // 200, the dialog kept and the ACK sent.
    bool answered(std::chrono::milliseconds wait = std::chrono::milliseconds(8000))
    {
        std::string const id = sip.call_id();
        auto ok = sip.expect([&](sip_text const& m) { return m.status() >= 200 && m.header("Call-ID") == id; }, wait);
        if (!ok || ok->status() != 200)
            return false;
        std::string const contact = ok->header("Contact");
        uri = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
        from = ok->header("From");
        to = ok->header("To");
        call_id = id;
        cseq = 1;
        daemon_rtp = audio_port(ok->body);
        return sip.send(in_dialog("ACK", 1));
    }

    // Keys as INFO, each answered.
    bool press(std::string const& keys)
    {
        for (char k : keys) {
            int const n = ++cseq;
            sip.send(in_dialog("INFO", n, "application/dtmf-relay", std::string("Signal=") + k + "\r\nDuration=160\r\n"));
            if (!sip.expect("SIP/2.0 200", {{"CSeq", std::to_string(n) + " INFO"}}))
                return false;
        }
        return true;
    }

    bool hang_up()
    {
        int const n = ++cseq;
        sip.send(in_dialog("BYE", n));
        return bool(sip.expect("SIP/2.0 200", {{"CSeq", std::to_string(n) + " BYE"}}));
    }

    // Calls the number on a new line; true once answered and acknowledged.
    bool call(std::string const& number)
    {
        invite(number);
        return answered();
    }
};

// The phones speak in real time and keep what they hear until the
// condition holds or the time is up; true when it held.
inline bool talk(std::vector<scripted_phone*> const& phones, std::chrono::milliseconds limit,
    std::function<bool()> const& done = [] { return false; })
{
    using clock_type = std::chrono::steady_clock;
    auto const start = clock_type::now();
    auto next = start;
    for (scripted_phone* p : phones)
        p->heard.clear();
    while (clock_type::now() - start < limit) {
        for (scripted_phone* p : phones)
            if (p->daemon_rtp != 0 && p->sends)
                p->media.send_to(p->daemon_rtp, p->next_packet());
        next += std::chrono::milliseconds(20);
        for (scripted_phone* p : phones)
            for (;;) {
                auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock_type::now());
                auto packet = p->media.receive(
                    p == phones.back() ? std::max(left, std::chrono::milliseconds(0)) : std::chrono::milliseconds(0));
                if (packet.size() <= 12)
                    break;
                p->hear(packet);
            }
        if (done())
            return true;
    }
    return false;
}

} // namespace test_support
