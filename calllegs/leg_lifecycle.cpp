// How a slot becomes a working leg and goes back to being free.

#include <vector>

#include "calllegs/call_port.h"
#include "calllegs/leg_soap.h"
#include "calllegs/media.h"
#include "db/config.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "runtime/process.h"

int alloc_port_begin = 0, alloc_port_end = 0, alloc_current_port = 0;

namespace {

constexpr int log_media = 2;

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

int call_port::get_random_rtp_port()
{
    if (alloc_port_begin == 0)
        alloc_port_begin = setting(ctrl_settings::port_begin).value();
    if (alloc_port_end == 0)
        alloc_port_end = setting(ctrl_settings::port_end).value();
    int begin = alloc_port_begin ? alloc_port_begin : 49152;
    int end = alloc_port_end ? alloc_port_end : 57344;
    if (begin >= end) {
        begin = 49152;
        end = 57344;
    }
    int const port = (int(unsigned(utils::rand()) % unsigned(end - begin)) + begin) & ~1;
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
    bool bound = false;
    for (int attempt = 0; attempt < 10 && !bound; attempt++) {
        int const p = get_random_rtp_port();
        bound = true;
        if (system_ipv4)
            bound = rtp_socket.set_port(p, rtp_binding4, false) && rtcp_socket.set_port(p + 1, rtp_binding4, false);
        if (bound && system_ipv6)
            bound = rtp_socket6.set_port(p, rtp_binding6, false) && rtcp_socket6.set_port(p + 1, rtp_binding6, false);
    }
    if (!bound || (!rtp_socket.open() && !rtp_socket6.open())) {
        log_add_message(log_media, 1, str("Could not allocate new ports!"));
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
    incoming = false;
    auth_nonce_count = 1;
    outbound_proxy_used = false;
    last_final_code = 0;
    last_final_cseq = 0;
    request_source.clear();
    request_transport.clear();
    sip_log.clear();
    policy_received = policy_requested = false;
    challenge_cancel = challenge_bye = challenge_other = accept_redirect = false;
    state_received = state_requested = false;
    leg_active = true;

    play_loop = play_alert = play_cache = play_failed = secure = false;
    moh_vol_val = moh_vol_delta = moh_vol_dst = 0;
    rec_queue_head = rec_queue_tail = 0;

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
    pt_mode = 0;
    codec_lock = false;
    transcode_dtmf = false;
    inband_event_duration = 0;
    inband_event_key = -1;
    inband_event_timestamp = 0;
    cn_mode = false;
    cn_ticks = 0;
    analyse_dtmf = false;
    remote_event_pt = -1;
    last_event_timestamp = 0;
    codec_hint = -1;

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
    moh_name.clear();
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

    remote_ssrc.clear();
    rtp_source.clear();
    rtp_dest.clear();
    rtcp_source.clear();
    rtcp_dest.clear();
    rtcp_timer.clear();
    last_rtp_time.clear();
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
    crypto_suite.clear();
    remote_key.clear();
    local_key.clear();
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
        if (log_check_condition(log_media, 5))
            log_add_message(log_media, 5, str::sprintf("Monitored call on %s ended", call_ports[l].call_id));
        c.sub_listener(l);
        // A monitoring leg does not outlive the call it monitors.
        call_ports[l].send_hangup(hangup_reason_bye);
    }
    c.listeners.clear();

    for (int d : c.rtp_dests) {
        if (d < 0 || d >= call_port_count)
            continue;
        call_ports[d].clear_jitter(s, 0);
        call_ports[d].rtp_dests.erase(s);
        call_ports[d].determine_pt_mode();
    }
    c.rtp_dests.clear();
    // A leg relaying here that this leg did not relay back to would feed a
    // slot that is about to be reused.
    for (int d = 0; d < call_port_count; d++) {
        call_port& o = call_ports[d];
        if (d != s && !o.empty() && o.rtp_dests.erase(s)) {
            o.clear_jitter(s, 0);
            o.determine_pt_mode();
        }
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
}
