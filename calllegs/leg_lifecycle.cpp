// How a slot becomes a working leg and goes back to being free.

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "calllegs/call_port.h"
#include "media/sconf.h"
#include "calllegs/leg_soap.h"
#include "calllegs/media.h"
#include "db/config.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "runtime/process.h"

int alloc_port_begin = 0, alloc_port_end = 0, alloc_current_port = 0;

namespace {

str const c_address_placeholder("{x-pre-adrs}");
str const c_audio("audio");
str const c_rtp_avp("RTP/AVP");
str const c_default_suite("AES_CM_128_HMAC_SHA1_32");

str setting(ctrl_settings::setting id) { return ctrl_read_registry(id); }
bool setting_true(ctrl_settings::setting id) { return setting(id).icmp("true"); }

unsigned int random_u32()
{
    str const b = utils::generate_randbin(4);
    return utils::str2int(b);
}

} // namespace

namespace {

// What a leg asks of its media sockets; a reserved set is handed out only
// for the very choices it was bound with.
struct port_choice {
    int begin = 0, end = 0;
    bool v4 = false, v6 = false;
    std::array<unsigned char, 4> binding4 {};
    std::array<unsigned char, 16> binding6 {};
    std::string tos;
    bool operator==(port_choice const&) const = default;
};

struct port_set {
    udp rtp, rtcp, rtp6, rtcp6;
    int port = 0;
};

// Sets of bound media sockets made by a thread of its own, so that a new leg
// under srv_run_mutex takes a ready pair instead of creating, binding and
// marking four sockets there. It runs only once the process has threads (it
// shares the string allocator) and follows the choices of the latest leg:
// sets bound for other choices are closed when a leg asks for new ones.
struct port_reserve {
    std::mutex m;
    std::condition_variable wake;
    std::thread worker;
    bool running = false, stopping = false;
    bool refill_failed = false; // no pair could be bound: wait for the next leg
    port_choice choice;         // what the sets in `ready` were bound for
    std::vector<port_set> ready;
};

// Deep enough for a burst of calls between two wake-ups of the refill.
constexpr size_t reserve_depth = 32;

// Never destroyed: the refill thread may still wait on it while exit() runs.
port_reserve& reserve()
{
    static port_reserve* r = new port_reserve;
    return *r;
}

// Seeded by the kernel, in each thread that draws ports: rand() runs the
// same sequence in every process, and legs of two processes on one machine
// would then try the very same ports one after the other.
int random_even_port(int begin, int end)
{
    static thread_local std::mt19937 draw(std::random_device {}());
    return (int(draw() % unsigned(end - begin)) + begin) & ~1;
}

// Binds a set as allocate_ports does: up to ten random even ports.
bool bind_set(port_choice const& c, port_set& s)
{
    str const b4(c.binding4.data(), int(c.binding4.size()));
    str const b6(c.binding6.data(), int(c.binding6.size()));
    bool bound = false;
    for (int attempt = 0; attempt < 10 && !bound; attempt++) {
        s.port = random_even_port(c.begin, c.end);
        bound = true;
        if (c.v4)
            bound = s.rtp.set_port(s.port, b4, false) && s.rtcp.set_port(s.port + 1, b4, false);
        if (bound && c.v6)
            bound = s.rtp6.set_port(s.port, b6, false) && s.rtcp6.set_port(s.port + 1, b6, false);
    }
    if (!bound || (!s.rtp.open() && !s.rtp6.open())) {
        s.rtp.close();
        s.rtcp.close();
        s.rtp6.close();
        s.rtcp6.close();
        return false;
    }
    str const tos(c.tos.data(), int(c.tos.size()));
    if (c.v4) {
        s.rtp.set_tos(tos);
        s.rtcp.set_tos(tos);
    }
    if (c.v6) {
        s.rtp6.set_tos(tos);
        s.rtcp6.set_tos(tos);
    }
    return true;
}

void refill_reserve()
{
    port_reserve& r = reserve();
    std::unique_lock<std::mutex> l(r.m);
    while (!r.stopping) {
        if (r.refill_failed || r.ready.size() >= reserve_depth) {
            r.wake.wait(l);
            continue;
        }
        port_choice const c = r.choice;
        l.unlock();
        port_set s;
        bool const ok = bind_set(c, s);
        l.lock();
        if (!(c == r.choice))
            continue; // the choices changed meanwhile: `s` closes below
        if (ok)
            r.ready.push_back(std::move(s));
        else
            r.refill_failed = true; // the leg that finds none says so
    }
}

// Wakes the refill when the reserve runs low, after a leg has its pair:
// a refill running before that could take the only free pair of a small
// range from the leg binding its own. Called with the reserve's lock held.
void wake_refill(port_reserve& r)
{
    if (!r.running) {
        r.running = true;
        r.worker = std::thread(refill_reserve);
        pthread_setname_np(r.worker.native_handle(), "rtp-ports");
    } else if (r.refill_failed || r.ready.size() <= reserve_depth / 2) {
        // Woken at half depth: a steady call rate costs one wake-up per
        // many legs.
        r.refill_failed = false;
        r.wake.notify_one();
    }
}

// A set bound for `c`, taken from the reserve; false when none is ready and
// the caller binds its own, then calls refill_after_own_bind.
bool take_reserved(port_choice const& c, port_set& s)
{
    if (single_thread_mode)
        return false;
    port_reserve& r = reserve();
    std::vector<port_set> stale; // closed after the lock
    std::lock_guard<std::mutex> l(r.m);
    if (r.stopping)
        return false;
    if (!(r.choice == c)) {
        r.choice = c;
        r.refill_failed = false;
        stale.swap(r.ready);
        return false;
    }
    if (r.ready.empty() || !r.running)
        return false;
    s = std::move(r.ready.back());
    r.ready.pop_back();
    wake_refill(r);
    return true;
}

void refill_after_own_bind()
{
    if (single_thread_mode)
        return;
    port_reserve& r = reserve();
    std::lock_guard<std::mutex> l(r.m);
    if (!r.stopping)
        wake_refill(r);
}

} // namespace

void stop_leg_port_reserve()
{
    port_reserve& r = reserve();
    std::thread worker;
    std::vector<port_set> sets;
    {
        std::lock_guard<std::mutex> l(r.m);
        r.stopping = true;
        r.wake.notify_one();
        worker.swap(r.worker);
        sets.swap(r.ready);
    }
    if (worker.joinable())
        worker.join();
    std::lock_guard<std::mutex> l(r.m);
    r.running = r.stopping = r.refill_failed = false;
}

std::vector<int> leg_port_reserve_ports()
{
    port_reserve& r = reserve();
    std::lock_guard<std::mutex> l(r.m);
    std::vector<int> ports;
    for (port_set const& s : r.ready)
        ports.push_back(s.port);
    return ports;
}

namespace {

// The configured range, read once.
void rtp_port_range(int& begin, int& end)
{
    if (alloc_port_begin == 0)
        alloc_port_begin = setting(ctrl_settings::port_begin).value();
    if (alloc_port_end == 0)
        alloc_port_end = setting(ctrl_settings::port_end).value();
    begin = alloc_port_begin ? alloc_port_begin : 49152;
    end = alloc_port_end ? alloc_port_end : 57344;
    if (begin >= end) {
        begin = 49152;
        end = 57344;
    }
}

} // namespace

int call_port::get_random_rtp_port()
{
    int begin = 0, end = 0;
    rtp_port_range(begin, end);
    int const port = random_even_port(begin, end);
    alloc_current_port = port;
    return port;
}

bool call_port::allocate_ports()
{
    static bool bindings_read = false;
    if (!bindings_read) {
        bindings_read = true;
        str const b4 = setting(ctrl_settings::port_bind4);
        if (!b4.empty())
            rtp_binding4 = utils::compact_ip(b4);
        str const b6 = setting(ctrl_settings::port_bind6);
        if (!b6.empty())
            rtp_binding6 = utils::compact_ip(b6);
    }
    if (rtp_binding4.length() != 4)
        rtp_binding4 = str(static_cast<unsigned char>(0), 4);
    if (rtp_binding6.length() != 16)
        rtp_binding6 = str(static_cast<unsigned char>(0), 16);
    port_choice c;
    rtp_port_range(c.begin, c.end);
    c.v4 = system_ipv4;
    c.v6 = system_ipv6;
    memcpy(c.binding4.data(), rtp_binding4.bytes(), 4);
    memcpy(c.binding6.data(), rtp_binding6.bytes(), 16);
    c.tos.assign(reinterpret_cast<char const*>(tos.bytes()), size_t(tos.length()));
    port_set reserved;
    if (take_reserved(c, reserved)) {
        rtp_socket = reserved.rtp;
        rtcp_socket = reserved.rtcp;
        rtp_socket6 = reserved.rtp6;
        rtcp_socket6 = reserved.rtcp6;
        alloc_current_port = reserved.port;
        media_changed();
        return true;
    }
    bool bound = false;
    for (int attempt = 0; attempt < 10 && !bound; attempt++) {
        int const p = get_random_rtp_port();
        bound = true;
        if (system_ipv4)
            bound = rtp_socket.set_port(p, rtp_binding4, false) && rtcp_socket.set_port(p + 1, rtp_binding4, false);
        if (bound && system_ipv6)
            bound = rtp_socket6.set_port(p, rtp_binding6, false) && rtcp_socket6.set_port(p + 1, rtp_binding6, false);
    }
    refill_after_own_bind();
    if (!bound || (!rtp_socket.open() && !rtp_socket6.open())) {
        log_add_message(log_group::media, 1, str("Could not allocate new ports!"));
        // A leg is never set up with dead media: nothing half-bound is kept.
        rtp_socket.close();
        rtcp_socket.close();
        rtp_socket6.close();
        rtcp_socket6.close();
        return false;
    }
    media_changed();
    if (system_ipv4) {
        rtp_socket.set_tos(tos);
        rtcp_socket.set_tos(tos);
    }
    if (system_ipv6) {
        rtp_socket6.set_tos(tos);
        rtcp_socket6.set_tos(tos);
    }
    return true;
}

void call_port::clear_session_control_metrics()
{
    invite_started.clear();
    setup_delay_ms = -1;
    bye_sent_time.clear();
    bye_delay_ms = -1;
    service_access.clear();
    end_reason.clear();
    service_failures = -1;
}

bool call_port::init(str const& id)
{
    call_id = id;
    use_ipv4 = true;
    use_ipv6 = true;
    multicast = false;
    multicast_failed = false;
    anonymous = false;
    trying_sent = false;

    peer_supports_callerid = peer_allows_telephone_event = peer_supports_100rel = false;
    peer_allows_update = peer_supports_from_change = false;
    refer_sub.clear();
    incoming = unproven_caller = false;
    auth_nonce_count = 1;
    outbound_proxy_used = false;
    last_final_code = 0;
    last_final_cseq = 0;
    request_source.clear();
    request_transport.clear();
    peer_source.clear();
    peer_transport.clear();
    peer_registration.clear();
    sip_log.clear();
    policy_received = policy_requested = false;
    challenge_cancel = challenge_bye = challenge_other = accept_redirect = false;
    state_received = state_requested = false;
    leg_active = true;

    play_loop = play_alert = play_cache = play_failed = secure = false;
    moh_vol_val = moh_vol_delta = moh_vol_dst = 0;
    rec_queue_head = rec_queue_tail = 0;
    record_state.clear();

    state_code = 0;
    offer_sent = completed_elsewhere = ring_180 = invite_pending = false;
    hangup_sent = false;

    tos = setting(ctrl_settings::tos_rtp);

    tone_detect = false;
    rtp_packets_received = rtp_packets_sent = rtp_octets_received = rtp_octets_sent = 0;
    highest_seq = 32768;
    packets_lost = 0;
    silent_packets = 0;
    rtp_received = talkspurt = event_started = false;
    srtp_auth_failures = 0;
    srtp_send_failures = 0;
    rtcp_stats.clear();
    rtcp_stats.set_mode(str());
    pt_mode = 0;
    codec_lock = false;
    transcode_dtmf = false;
    inband_event_duration = 0;
    inband_event_key = -1;
    inband_event_timestamp = 0;
    cn_mode = false;
    cn_ticks = 0;
    analyse_dtmf = false;
    set_keys_secret(false);
    remote_event_pt = -1;
    last_event_timestamp = 0;
    codec_hint = -1;
    // Whatever a command left in the slot while it was free goes: the new
    // call relays nowhere and hears nobody until it is connected.
    rtp_dests.clear();
    listeners.clear();
    recorder_legs.clear();
    clear_media();
    remote_ssrc.clear();
    rtp_source.clear();
    rtp_dest.clear();
    rtcp_source.clear();
    rtcp_dest.clear();
    sdp_dest.clear();
    last_rtp_time.clear();
    // An empty or nonsensical setting keeps the detector's own value.
    str const threshold_text = setting(ctrl_settings::tone_thres), repeat_text = setting(ctrl_settings::tone_repeat);
    int const tone_threshold = threshold_text.is_number() ? threshold_text.value() : 0;
    int const tone_repeat = repeat_text.is_number() ? repeat_text.value() : -1;
    tones.set_parameters(tone_threshold > 0 ? tone_threshold : 50, tone_repeat >= 0 ? tone_repeat : 5);

    symmetric_rtp = setting_true(ctrl_settings::symmetrical_rtp);
    codecs = local_codec_maping.preference;

    conf_id = 0;
    conf_moderator = muted = rtcp_started = false;
    remote_jitter = 0;
    sdes_cname.clear();
    last_sr_ntp.clear();
    last_sr_time.clear();
    remote_voip_metrics.clear();
    local_voip_metrics.clear();
    oa_state = 0;

    inband_decoding = setting_true(ctrl_settings::inband_decoding);
    fax_detection = false;
    send_codec = -1;
    last_payload_len = 0;
    attachment_state = 0;
    crypto_tag = 1;

    ptime = setting(ctrl_settings::packet_size).value();

    rtp_seq = (utils::rand() & 0x7FFF) + 16384;
    srtcp_index = 0;
    rtp_timestamp = unsigned(utils::rand()) * 80u;
    passthrough_active = false;
    last_rtp_sent.clear();
    passthrough_seq_delta = passthrough_ts_delta = 0;

    // Case-sensitive, unlike the other boolean settings.
    xr_loss_rle = setting(ctrl_settings::rtcp_loss_rle) == "true";
    xr_dup_rle = setting(ctrl_settings::rtcp_dup_rle) == "true";
    xr_rcpt_times = setting(ctrl_settings::rtcp_rcpt_times) == "true";
    xr_rcvr_rtt = setting(ctrl_settings::rtcp_rcvr_rtt) == "true";
    xr_stat_summary = setting(ctrl_settings::rtcp_stat_summary) == "true";
    xr_voip_metrics = setting(ctrl_settings::rtcp_voip_metrics) == "true";

    sending = false;
    send_ticks = 0;
    oob_event_timestamp = 0;
    oob_event_code = -1;
    oob_event_duration = 0;
    rtp_timeout_s = 0;

    reset_contact();
    clear_session_control_metrics();
    if (!allocate_ports())
        return false;

    media_profile = c_rtp_avp;
    local_sdp.clear();
    remote_sdp.clear();
    str const session = str::sprintf("%d", str::arg_unsigned_int(random_u32() & 0x7FFFFFFF));
    local_sdp.session_id = session;
    local_sdp.session_version = session;
    local_sdp.origin_address = c_address_placeholder;
    local_sdp.connection_address = c_address_placeholder;
    m_line audio;
    audio.media = c_audio;
    audio.port = str::sprintf("%d", str::arg_int(rtp_socket.open() ? rtp_socket.get_port() : rtp_socket6.get_port()));
    audio.protocol = media_profile;

    // SDES master key and salt, and the SSRC, from the kernel's generator.
    local_key = utils::generate_randbin(30);
    crypto_suite = c_default_suite;
    ssrc = utils::generate_randbin(4);
    srtp_tag_length = srtp_suite_tag_length(crypto_suite);
    srtp.recv_ctx.clear();
    srtp_key_send();

    audio.direction = a_sendrecv;
    local_sdp.media.push_back(audio);

    int t = setting(ctrl_settings::timeout_connected).value();
    set_rtp_timeout(t < 10 ? 10 : t);
    int const longest = setting(ctrl_settings::max_call_duration).value();
    if (longest > 0)
        set_abs_timeout(longest, str("Maximum call duration"));
    return true;
}

void call_port::clear()
{
    // The music source and the mixer know the leg by its slot: they are
    // left under the number the leg had, not the -1 of a free slot.
    int const freed = slot;
    slot = -1;
    media_changed();
    clear_media();
    rtp_socket.close();
    rtcp_socket.close();
    rtp_socket6.close();
    rtcp_socket6.close();
    call_id.clear();
    from.clear();
    to.clear();
    preferred_identity.clear();
    icid_value.clear();
    orig_ioi.clear();
    privacy_mode.clear();
    trunk_name.clear();
    trunk_line = unproven_caller = false;
    auth_qop.clear();
    auth_realm.clear();
    auth_nonce.clear();
    auth_user.clear();
    auth_password.clear();
    auth_opaque.clear();
    auth_header.clear();
    route_sets.clear();
    outbound_proxy.clear();
    interface.clear();
    peer_registration.clear();
    last_invite_sent.clear();
    last_request_sent.clear();
    last_invite.clear();
    last_request.clear();
    policy_realm.clear();
    policy_user.clear();
    policy_password.clear();
    policy_trusted.clear();
    policy_queue.clear();
    used_nonces.clear();
    state_queue.clear();
    sip_log.clear();
    connect_time.clear();

    play_file.clear();
    play_list.clear();
    player.close();
    moh_name.clear();
    moh.close(freed);
    for (str& f : rec_queue)
        f.clear();

    recordings.clear();
    alert_info.clear();
    user_agent.clear();
    diversion.clear();
    related.clear();
    picture.clear();
    state_reason.clear();
    bye_reason.clear();
    disconnect_reason.clear();
    rx_event_samples = 0;

    rtp_dests.clear();
    listeners.clear();
    recorder_legs.clear();

    remote_ssrc.clear();
    rtp_source.clear();
    rtp_dest.clear();
    rtcp_source.clear();
    rtcp_dest.clear();
    rtcp_timer.clear();
    last_rtp_time.clear();
    // A freed slot leaves its conference, or the mixer keeps feeding it.
    if (conf_id != 0) {
        auto m = confmixs.find(conf_id);
        if (m != confmixs.end()) {
            m->second.remove_participant(freed);
            if (m->second.empty())
                confmixs.erase(m);
        }
    }
    conf_id = 0;
    conf_moderator = muted = rtcp_started = false;
    remote_jitter = 0;
    sdes_cname.clear();
    last_sr_ntp.clear();
    last_sr_time.clear();
    remote_voip_metrics.clear();
    local_voip_metrics.clear();

    trunk_address.clear();
    contact.clear();
    local_sdp.clear();
    remote_sdp.clear();
    send_codecs.clear();
    payload_map.clear();
    sdp_dest.clear();
    other_sdp.clear();
    t38_socket.close();
    t38_socket6.close();
    t38_dest.clear();
    t38_signalled.clear();
    t38_source.clear();
    fax.clear();
    crypto_suite.clear();
    remote_key.clear();
    local_key.clear();
    srtp.recv_ctx.clear();
    srtp.send_ctx.clear();
    media_profile.clear();
    remote_ptime.clear();
    ssrc.clear();

    sending = false;
    send_ticks = 0;
    oob_event_key.clear();

    rtp_timer.clear();
    abs_timer.clear();
    abs_reason.clear();
    timers.clear();
    invite_timer.clear();
    codecs.clear();
}

void call_port::erase_call_port(int s)
{
    if (s < 0 || s >= call_port_count)
        return;
    call_port& c = call_ports[s];
    str const id = c.call_id;
    str const tag = c.from.tag();

    std::vector<int> const monitors(c.listeners.begin(), c.listeners.end());
    for (int l : monitors) {
        if (l < 0 || l >= call_port_count)
            continue;
        log_msg(log_group::media, 5, str::sprintf("Monitored call on %s ended", call_ports[l].call_id));
        c.sub_listener(l);
        // A monitoring leg does not outlive the call it monitors.
        call_ports[l].send_hangup(hangup_reason_bye);
    }
    c.listeners.clear();

    // The buffers this leg fed in its destinations are freed, not just
    // emptied: a destination has two, and the next party needs one.
    for (int d : c.rtp_dests) {
        if (d < 0 || d >= call_port_count)
            continue;
        call_ports[d].free_obuf(s, 0);
        call_ports[d].determine_pt_mode();
    }
    c.rtp_dests.clear();
    // Off every list of every other leg: a leg relaying here (even one this
    // leg did not relay back to) or monitored by it would feed a slot that
    // is about to be reused.
    for (int d = 0; d < call_port_count; d++) {
        if (d == s)
            continue;
        call_port& o = call_ports[d];
        bool const changed = o.rtp_dests.erase(s) + o.listeners.erase(s) > 0;
        if (o.codec_hint == s)
            o.codec_hint = -1;
        if (changed && !o.empty())
            o.determine_pt_mode();
    }

    auto range = call_port_map.equal_range(id);
    for (auto i = range.first; i != range.second; ++i)
        if (i->second == s) {
            call_port_map.erase(i);
            break;
        }

    c.clear();
    if (leg_services.unregister_dialog)
        leg_services.unregister_dialog(id, tag);
    soap_dialog_end(s);
    call_port_released(s);
}

void call_port::srtp_key_send()
{
    srtp.send_ctx.clear();
    srtp.send_ctx.tag_len = srtp_tag_length;
    if (local_key.length() == 30)
        srtp_init(srtp.send_ctx, local_key.leftstr(16), local_key.substr(16), ssrc);
}

void call_port::srtp_key_receive()
{
    srtp.recv_ctx.clear();
    srtp.recv_ctx.tag_len = srtp_tag_length;
    if (remote_key.length() == 30)
        srtp_init(srtp.recv_ctx, remote_key.leftstr(16), remote_key.substr(16), str(static_cast<unsigned char>(0), 4));
}
