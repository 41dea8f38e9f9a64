#pragma once
// The call legs: one INVITE dialog of the SIP-server half with its media
// session, each in one slot of the fixed table call_ports. The slot number is
// the leg's handle everywhere (bus messages, relay destinations, timers).
//
// Lock rule: every field of every slot, call_port_map and next_slot are
// touched only by threads holding srv_run_mutex; none has a lock of its own.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <vector>

#include "media/audiofile.h"
#include "media/codec.h"
#include "media/codec_map.h"
#include "media/dtmf.h"
#include "media/oob_dtmf.h"
#include "media/moh.h"
#include "media/rtcp.h"
#include "media/srtp.h"
#include "media/t38.h"
#include "media/tone.h"
#include "foundation/gstrings.h"
#include "foundation/str.h"
#include "foundation/timeout.h"
#include "foundation/timestamp.h"
#include "foundation/utils_ip.h"
#include "runtime/udp.h"
#include "sip/from_to_spec.h"
#include "sip/sdp.h"
#include "sip/sip_message.h"
#include "sip/sip_trace.h"
#include "sip/sip_uri.h"
#include "foundation/transport_type.h"

// call_port_count and the trace hook call_port_add_log: sip/sip_trace.h.

// What a trunk gives a leg bound to it (set_trunk).
struct leg_trunk {
    ip_port public_address; // learned from its registrar; empty when not yet
    str icid_value;
    str domains; // blank-separated
    bool rfc_rtp = false;
    bool analog_trunk = false;
    bool dtmf = false;
};

// What a registration binding gives a leg that calls it (set_initial_route).
struct leg_registration {
    str user_agent;
    str interface;
    ip_port source;
    transport_type transport;
    // Requests to the device return along its REGISTER's address and
    // connection.
    bool flow = false;
    // Over TCP or TLS: a stream connection to the source is open.
    bool connected = false;
};

// One vendor entry of a ring tone: a User-Agent pattern (empty: any), the
// type ("call-info", "answer-mode", anything else for Alert-Info) and the
// header value with "{from-uri}" and "{to-uri}".
struct leg_ringtone {
    str user_agent;
    str type;
    str value;
};

// The SIP server's services the legs call, filled in by the SIP server when it
// starts (a null entry is skipped): the legs sit below it and name none of
// its units.
struct call_port_services {
    // Sends a request or response (transactions, routing, retransmission).
    void (*send_packet)(sip_message& message) = nullptr;
    // The CSeq record of a dialog, keyed by Call-ID and own tag.
    void (*register_dialog)(str const& call_id, str const& tag) = nullptr;
    void (*unregister_dialog)(str const& call_id, str const& tag) = nullptr;
    // Stops retransmitting a reliable provisional response.
    void (*stop_message_repetition)(str const& call_id, int cseq, str const& method) = nullptr;
    // The digest and address check of a leg's request whose policy asks for
    // one: true when the request was refused or challenged (the check
    // answered it). Null: such a request is refused with 403. With
    // stateless, the answer keeps nothing and is not repeated: the leg ends
    // once it is sent.
    bool (*check_credentials)(int slot, sip_message& request, bool stateless) = nullptr;
    // The Call-ID of the registration the request comes from; empty when none.
    str (*find_registration)(sip_message const& request) = nullptr;
    // The trunk a request comes from by its provider's address; empty when
    // none.
    str (*find_request_trunk)(sip_message const& request) = nullptr;
    // Whether a request came on the trunk's own registered line: the flow
    // its registration made, or the line value its provider echoes from the
    // registration's Contact.
    bool (*on_trunk_line)(sip_message const& request, str const& trunk) = nullptr;

    // Sending side of the legs.
    // The leg's digest answer for a request about to go out (its method and
    // request-URI text) from the challenge it stored; empty when none.
    str (*get_cnonce_string)(int slot, str const& method, str const& uri) = nullptr;
    // A trunk's count of calls given up before they rang.
    void (*increase_service_access_fail_count)(str const& trunk) = nullptr;
    int (*get_service_access_fail_count)(str const& trunk) = nullptr;
    void (*reset_service_access_fail_count)(str const& trunk) = nullptr;
    // The system's Contact URI on an interface.
    sip_uri (*get_contact)(str const& interface) = nullptr;
    // What a trunk gives the legs bound to it; false for an unknown name.
    bool (*find_trunk)(str const& name, leg_trunk& out) = nullptr;
    // A registration binding by its Call-ID; false when there is none.
    bool (*find_registration_binding)(str const& call_id, leg_registration& out) = nullptr;
    // The vendor entries of a ring tone, in order; false when no tone has
    // the name.
    bool (*find_ringtone)(str const& name, std::vector<leg_ringtone>& out) = nullptr;
    // The ring tone that makes a phone answer by itself (type "intercom");
    // null or empty: none.
    str (*auto_answer_tone)() = nullptr;
};
extern call_port_services leg_services;

// Status codes of the call-control half.
inline bool is_ringing(int code) { return code >= 180 && code <= 199; }
inline bool is_connected(int code) { return code >= 200 && code <= 299; }
inline bool is_terminated(int code) { return code >= 300; }


// Route set learned per remote tag.
struct route_set {
    bool confirmed = false;
    std::list<from_to_spec> routes;
};

// One open recording of a leg.
struct record_entry {
    str file_name;
    write_file writer;
    bool compress = false;
    int duration = 0;
    bool append = false;
};

// The RTP thread's view of the media sockets: bumped whenever a leg opens or
// closes one, so the thread knows to look at its watch set again.
extern std::atomic<unsigned int> media_sockets_generation;
inline void media_sockets_changed()
{
    media_sockets_generation.fetch_add(1, std::memory_order_release);
    rtp_thread_queue.trigger_wakeup();
}

// The sender of a received datagram as the socket gave it: compared with a
// leg's addresses without building an ip_port, so a packet costs no
// allocation.
struct media_address {
    unsigned char adr[16] {};
    int length = 0; // 4 or 16
    int port = 0;

    bool same(ip_port const& p) const { return p.port == port && same_host(p); }
    // Fixed-size compares the compiler keeps inline: this runs for every
    // packet.
    bool same_host(ip_port const& p) const
    {
        if (p.adr.length() != length)
            return false;
        unsigned char const* b = p.adr.bytes();
        if (length == 4)
            return std::memcmp(b, adr, 4) == 0;
        return length == 16 && std::memcmp(b, adr, 16) == 0;
    }
    ip_port get() const { return ip_port(str(adr, length), port); }
};

// Calls hung up because no media arrived at all, and because the media
// stopped; read by the management side without the legs' lock.
extern std::atomic<unsigned> rtp_hangup_no_media;
extern std::atomic<unsigned> rtp_hangup_media_timeout;

class call_port {
public:
    call_port();
    ~call_port() = default; // the table is never destroyed
    call_port(call_port const&) = delete;
    call_port& operator=(call_port const&) = delete;

    // Life cycle. init sets up a freshly allocated, cleared slot; false when
    // its media ports could not be bound: the leg must not be set up then,
    // and the caller erases it and refuses the call.
    bool init(str const& call_id);
    bool allocate_ports();
    static int get_random_rtp_port();
    void clear();
    // Ends a leg for good and reports DialogEND; out-of-range numbers are
    // ignored.
    static void erase_call_port(int slot);

    bool empty() const { return slot < 0; }
    int get_state_code() const { return state_code; }
    str get_disconnect_reason() const { return disconnect_reason; }
    bool is_sip() const { return !route_sets.empty(); }

    // Request entry.
    void handle_dialog_request(sip_message& request);
    void handle_dialog_invite_request(sip_message& invite);
    void handle_dialog_bye_request(sip_message& bye);
    void handle_dialog_cancel_request(sip_message& cancel);
    void handle_dialog_info_request(sip_message& info);
    void handle_dialog_prack_request(sip_message& prack);
    void handle_dialog_refer_request(sip_message& refer);
    void handle_dialog_update_request(sip_message& update);
    void handle_dialog_notify_request(sip_message& notify);
    void handle_dialog_options_request(sip_message& options);
    void check_supported(sip_message const& message);
    bool request_loop(sip_message const& request) const;
    static bool is_request_loop(sip_message const& request, sip_message const& sent);
    void from_change(str const& from_text, str const& to_text);
    // True when the request was refused or challenged and goes no further.
    bool apply_security_policy(sip_message& request);
    // The request comes from the dialog's peer: its flow or address, its
    // registration's, or its trunk's provider.
    bool from_peer(sip_message const& request) const;
    // The dialog policy names the account an incoming leg's caller proves
    // (its realm is set). User and password alone may be what the leg
    // answers challenges with.
    bool caller_account_known() const { return incoming && !policy_realm.empty(); }
    // The CANCEL names the INVITE the leg handles and has not seen
    // acknowledged: its CSeq number and its top Via's branch.
    bool cancels_invite(sip_message const& cancel) const;
    // A CANCEL of an INVITE still held in the queue (waiting for the policy
    // or the state): answered 200, the INVITE 487 and taken out; reported to
    // call control when the INVITE had asked it for the call. False when it
    // names none there.
    bool cancel_held_invite(sip_message& cancel, std::list<sip_message>& queue, bool reported);
    // SetDialogPolicy: stores the policy, opens the gate and replays what
    // waited at it, in arrival order.
    void set_dialog_policy(str const& trusted, str const& realm, str const& user, str const& password,
        bool cancel, bool bye, bool other, bool keep_trunk);
    // Takes in the SDP of a message; false for an offer without a codec of
    // this leg (the caller refuses it with 415 and nothing changed).
    bool process_sdp_attachment(sip_message const& message);
    // Why a request's offer cannot be answered (SRTP audio without a key the
    // leg may take, audio in no RTP profile the legs speak), to be refused
    // with 488 before anything changed or rang; empty when it can be.
    str unanswerable_offer(sip_message const& message) const;
    void refuse_offer(sip_message const& request, int code, str const& reason);
    // Applies a status code of the call-control half and replays the
    // requests that waited for the dialog state.
    void set_state_code(int code, str const& reason);
    // A response of the leg's dialog; the state code follows a final
    // response to its INVITE.
    void handle_dialog_response(sip_message& response);
    // Records when the BYE was answered.
    void receive_bye_response();
    // The Record-Route set and Contact of a request as the leg's route set.
    void extract_routing(sip_message const& request);
    void set_trunk(str const& name);
    void add_log(str const& text, str const& direction, str const& peer);

    // Sending. Requests of the dialog go through send_request, which adds
    // identity, charging, route set, Contact and credentials; responses are
    // built from the stored request.
    void send_request(sip_message& request);
    void send_response(sip_message& response);
    void send_invite();
    void send_invite_response(int code, str const& reason);
    void send_invite_response(int code, str const& reason, sdp const& body);
    // True when this final response was already sent to the same INVITE.
    bool repeat_response(int code);
    void send_general_response(int code, str const& reason, unsigned int cseq, str const& method,
        str const& header, str const& value);
    // To last_request, whatever its CSeq.
    void send_general_response(int code, str const& reason);
    void send_ringing();
    void send_connected();
    // The leg's SDP (or the one it forwards) in the form the dialog allows:
    // the answer to the INVITE that waits, else UPDATE or re-INVITE.
    void send_update();
    void send_ack_ok(sip_message const& response, str const& tag);
    void send_ack_nok(sip_message const& response, str const& tag);
    void send_cancel();
    void send_prack(str const& tag, str const& rack);
    void send_bye(str const& tag);
    void send_bye() { send_bye(to.tag()); }
    void notify_talk(str const& event);
    void forward_info(str const& text);
    void send_aoc_info(str const& xml);
    void send_telephone_event(char key);
    void send_cid(str const& from_text, str const& to_text, bool only);
    static void set_ringtone_entry(sip_message& invite, str const& tone, str const& agent);
    // Ring timer expiry.
    static void cancel_timeout_proc(int slot);
    // Ends the leg the way its state needs (BYE, final error response or
    // CANCEL), once.
    void send_hangup(str const& reason);
    // No ACK came for the leg's 2xx.
    static void ack_no_ok_timeout(int slot);
    // The INVITE of an unproven caller was challenged or refused, without
    // a transaction: the leg is reported ended and freed at once.
    void end_unproven();
    // The RFC 6035 report sent with DialogHangup.
    str get_vq_report() const;
    str get_session_control_metrics() const;
    str get_session_control_term() const;

    // Responses of the dialog.
    void handle_invite_response(sip_message& response);
    void handle_generic_response(sip_message& response);

    // Route sets, Contact and trunk.
    void set_initial_route(std::vector<from_to_spec> const& routes, str const& proxy, str const& registration);
    void show_routes(str const& tag) const;
    void add_contact(sip_message& message, str const& user);
    void copy_routing_to_response(sip_message& response, sip_message const& request);
    static void fetch_ip_adr(ip_port& address, std::vector<str> const& lines);

    // Keys: reported to the call-control half (DialogDTMF) and offered to
    // the destination legs as INFO when they cannot travel in the media.
    void handle_dtmf(int key);
    void send_telephony_event(int key);
    // An INFO body (text, advice of charge) passed to every destination leg.
    void forward_info_message(str const& body);
    void send_aoc(str const& body);

    // Codec negotiation. set_codecs: the leg's own preference from a
    // blank-separated list (empty: the system's), telephone-event last.
    void set_secure(bool on);
    void set_codecs(str const& list, bool lock);
    // send_codecs from the own list, the remote's offer and the bridged
    // leg's remote (codec_hint), right before the local SDP is rebuilt.
    void update_codecs();
    // send_codec from the leg's own answer; payload_map becomes that answer's.
    void determine_send_codec();

    // The local SDP: the audio line rebuilt from send_codecs, the remote's
    // last SDP and the settings; the session version is left alone.
    void set_local_sdp();
    // The crypto line of each audio line made again from local_key.
    void update_sdp_crypto();
    // "offer" or "answer" on local_sdp by oa_state.
    void set_offer_answer_hint();
    // Takes in a remote SDP (always true); the key only when accept_crypto
    // (the message came over TLS).
    bool set_remote_sdp(sdp const& s, bool accept_crypto);
    // The SDP forwarded from the first relay slot, under this leg's origin.
    sdp get_other_sdp_body();
    // SendReinvite: the leg of the two-party call that re-offers does so.
    void send_reinvite();
    void set_rtp_timeout(int seconds);
    void determine_pt_mode();
    void clear_jitter(int source, int kind);
    void sub_listener(int listener);

    // Setters of the bus handlers.
    void set_moh_vol_val(int v) { moh_vol_val = v; }
    void set_moh_vol_delta(int v) { moh_vol_delta = v; }
    void set_moh_vol_dst(int v) { moh_vol_dst = v; }
    void set_fax_detection(bool on) { fax_detection = on; }
    void set_analyse_dtmf(bool on) { analyse_dtmf = on; }
    // While a code is asked for, no log line shows a key of this leg.
    void set_keys_secret(bool on)
    {
        keys_secret = on;
        dtmf_detector.hide_keys(on);
    }
    void set_play_loop(bool on) { play_loop = on; }
    void set_play_alert(bool on) { play_alert = on; }
    void set_ring_180(bool on) { ring_180 = on; }
    void set_conf_moderator(bool on) { conf_moderator = on; }
    void use_mc_ports()
    {
        multicast = true;
        use_ipv4 = false;
        use_ipv6 = false;
    }
    void mute(bool on) { muted = on; }
    // T.38: the leg's own offer (StartT38); false when it stays on audio
    // (no identity to send as, no port).
    bool start_t38();
    void t38_sdp();
    m_line t38_line() const;
    // The peer's T.38 offer, answered at once with the pending INVITE's 200.
    bool process_t38_offer(sdp const& offer);
    void process_t38_answer(sdp const& answer);
    void on_t38(unsigned char const* data, int length, media_address const& from, rtimestamp const& now);
    // The peer's signalled UDPTL address, or the signalling peer's host.
    bool t38_signalled_by(ip_port const& a) const;
    bool t38_signalled_by(media_address const& from) const;
    void send_t38();
    bool open_t38_ports();
    str t38_identity() const;
    void set_t38_dest(sdp const& s);
    // The file playing changes its speed at once, as do the files after it.
    void set_playback_speed(int speed)
    {
        playback_speed = speed;
        player.set_speed(speed);
    }
    void set_picture(str const& v) { picture = v; }
    void set_alert_info(str const& v) { alert_info = v; }
    void set_diversion(str const& v) { diversion = v; }
    void set_related(str const& v) { related = v; }
    void set_sdes(str const& cname);
    void set_sdp_dest(ip_port const& address);
    // The announcement (blank-separated files; empty stops it) and the
    // conference (0: none) the leg's frames are built from.
    void set_play_file(str const& files, bool cache);
    void set_conf_dest(int id);
    // Recording under a key: a name starts it (GSM or 16-bit PCM), an
    // empty name ends it. The name is the caller's to confine.
    void add_record_file(str const& id, str const& file, bool compress, int duration, bool append);
    void change_recording(str const& id, str const& file);
    void set_moh_stream(str const& name);
    // MoveIVR: this leg takes over the media state of `from` (its
    // announcement at the same point, music on hold, recordings, conference,
    // named timers and the ring timer); `from` keeps its own.
    void copy_state(call_port const& from);
    // The 10 ms steps of the frame builder: the prompt and the music on
    // hold mixed into a frame of 80 samples.
    void play_step(int16_t* frame);
    // A frame of the conference mixer for this leg (output buffer kind 2).
    void add_conference_audio(int16_t const* frame);
    // A paging leg's packet, through every multicast socket of its
    // destination's family.
    void send_multicast(unsigned char const* packet, int length);
    void set_codec(int id);
    void no_srtp()
    {
        local_key.clear();
        remote_key.clear();
    }

    // Media sockets and identity.
    bool use_ipv4 = true;
    bool use_ipv6 = true;
    bool multicast = false;
    bool multicast_failed = false; // said once per leg
    udp rtp_socket;
    udp rtcp_socket;
    udp rtp_socket6;
    udp rtcp_socket6;
    str call_id;
    int slot = -1;
    // Grows whenever the leg's media sockets are opened or closed: the RTP
    // thread tells a socket reopened under an old descriptor number by it.
    // Beside slot: both are read for every packet.
    unsigned int media_epoch = 0;

    // SIP dialog and caller identity.
    from_to_spec from;
    from_to_spec to;
    str preferred_identity;
    str icid_value;
    str orig_ioi;
    bool anonymous = false;
    str privacy_mode;
    bool trying_sent = false;
    timeout invite_timer;
    bool peer_supports_callerid = false;
    bool peer_allows_telephone_event = false;
    bool peer_supports_100rel = false;
    bool peer_allows_update = false;
    bool peer_supports_from_change = false;
    str refer_sub;
    bool incoming = false;
    // An incoming leg whose caller no trunk and no flow vouches for: until
    // its INVITE proves the account, that INVITE's challenge or refusal is
    // answered as the server answers one before any leg, and the leg ends.
    bool unproven_caller = false;
    str trunk_name;
    // The new call came on the trunk's own registered line; asked once, with
    // the policy, and told again with the dialog state.
    bool trunk_line = false;

    // Digest answer state.
    str auth_qop;
    int auth_nonce_count = 0;
    str auth_realm;
    str auth_nonce;
    str auth_user;
    str auth_password;
    str auth_opaque;
    str auth_header;

    // Routing.
    std::map<str, route_set> route_sets;
    str outbound_proxy;
    str interface;
    bool outbound_proxy_used = false;
    ip_port request_source;
    transport_type request_transport;
    // The dialog's peer: the source of the INVITE that made an incoming leg,
    // or of the first answer to an outgoing leg's INVITE, and the
    // registration the leg was set up with. A request inside the dialog from
    // anywhere else must prove the account it claims.
    ip_port peer_source;
    transport_type peer_transport;
    str peer_registration;

    // Messages kept for the dialog.
    sip_message last_invite_sent;
    sip_message last_request_sent;
    int last_final_code = 0;
    int last_final_cseq = 0;
    str sip_log;
    sip_message last_invite;
    sip_message last_request;

    // Questions to the call-control half.
    bool policy_received = false;
    bool policy_requested = false;
    str policy_realm;
    str policy_user;
    str policy_password;
    bool challenge_cancel = false;
    bool challenge_bye = false;
    bool challenge_other = false;
    bool accept_redirect = false;
    str policy_trusted;
    std::list<sip_message> policy_queue;
    std::set<str> used_nonces;
    bool state_received = false;
    bool state_requested = false;
    std::list<sip_message> state_queue;
    bool leg_active = true;
    rtimestamp connect_time;

    // Playback and music on hold.
    str play_file;
    std::list<str> play_list;
    bool play_loop = false;
    bool play_alert = false;
    bool play_cache = false;
    bool play_failed = false;
    read_file player;
    moh_file moh;
    bool secure = false;
    int moh_vol_val = 0;
    int moh_vol_delta = 0;
    int moh_vol_dst = 0;
    str moh_name;

    // Recording. record_state: the last "on" or "off" a phone asked for by
    // INFO, passed on only when it changes.
    str record_state;
    std::map<str, record_entry> recordings;
    int rec_queue_head = 0;
    int rec_queue_tail = 0;
    str rec_queue[16];

    // Headers for the INVITE the leg sends.
    str alert_info;
    str user_agent;
    str diversion;
    str picture;
    str related;

    // Call state.
    int state_code = 0;
    str state_reason;
    bool offer_sent = false;
    bool completed_elsewhere = false;
    bool ring_180 = false;
    bool invite_pending = false;
    str bye_reason;
    str disconnect_reason;
    bool hangup_sent = false;

    // Media engine.
    bool tone_detect = false;
    int rtp_packets_received = 0;
    int rtp_packets_sent = 0;
    int rtp_octets_received = 0;
    int rtp_octets_sent = 0;
    int highest_seq = 32768;
    int packets_lost = 0;
    int silent_packets = 0;
    bool rtp_received = false;
    bool talkspurt = false;
    bool event_started = false;
    int srtp_auth_failures = 0;
    int rx_event_samples = 0;
    int pt_mode = 0;
    std::list<int> codecs;
    bool codec_lock = false;
    bool transcode_dtmf = false;
    int inband_event_duration = 0;
    int inband_event_key = -1;
    int inband_event_timestamp = 0;
    bool cn_mode = false;
    int cn_ticks = 0;
    bool analyse_dtmf = false;
    bool keys_secret = false;
    int remote_event_pt = -1;
    int last_event_timestamp = 0;

    // Relay, addresses and RTCP.
    std::set<int> rtp_dests;
    int codec_hint = -1;
    str remote_ssrc;
    bool symmetric_rtp = true;
    ip_port rtp_source;
    ip_port rtp_dest;
    ip_port rtcp_source;
    ip_port rtcp_dest;
    rtimestamp last_rtp_time;
    int conf_id = 0;
    bool conf_moderator = false;
    bool muted = false;
    ip_port trunk_address;
    sip_uri contact;
    bool rtcp_started = false;
    timeout rtcp_timer;
    str sdes_cname;
    str last_sr_ntp;
    atimestamp last_sr_time;
    str remote_voip_metrics;
    str local_voip_metrics;
    int remote_jitter = 0;
    std::set<int> listeners;
    // Recorder calls by recording key: the listening leg's slot and Call-ID.
    std::map<str, std::pair<int, str>> recorder_legs;

    // Offer and answer.
    sdp local_sdp;
    sdp remote_sdp;
    std::list<int> send_codecs;
    int oa_state = 0;
    codec_map payload_map;
    bool inband_decoding = false;
    bool fax_detection = false;
    ip_port sdp_dest;
    int send_codec = -1;
    int last_payload_len = 0;
    sdp other_sdp;
    int attachment_state = 0;

    // Fax.
    udp t38_socket;
    udp t38_socket6;
    ip_port t38_dest;
    // The address the peer's SDP named for its UDPTL.
    ip_port t38_signalled;
    // The sender whose UDPTL is taken; empty before the first packet.
    ip_port t38_source;
    t38 fax;
    // 1 normal, 0 paused, 2 and above faster, -1 and below backwards.
    int playback_speed = 1;

    // SRTP.
    str crypto_suite;
    str remote_key;
    str local_key;
    int crypto_tag = 1;
    str media_profile;
    // Bytes of the authentication tag of both SRTP contexts, by the suite
    // taken from the remote: 4 for the 32-bit, 10 for the 80-bit suite.
    int srtp_tag_length = 4;
    // Receiving context keyed with remote_key, sending one with local_key.
    srtp_session_ctx srtp;
    // Packets not sent because SRTP refused to protect them.
    int srtp_send_failures = 0;
    // Keys the sending context from local_key and ssrc, or the receiving
    // one from remote_key; the tag length is the leg's.
    void srtp_key_send();
    void srtp_key_receive();
    // Media goes out as SRTP once both keys were exchanged.
    bool srtp_active() const { return !local_key.empty() && !remote_key.empty(); }
    // The remote's "a=rtcp-xr" wishes, for the RTCP unit.
    str rtcp_xr_mode;

    // Sending.
    int ptime = 0;
    str remote_ptime;
    str tos;
    int rtp_seq = 0;
    int srtcp_index = 0;
    unsigned int rtp_timestamp = 0;
    bool passthrough_active = false;
    rtimestamp last_rtp_sent;
    int passthrough_seq_delta = 0;
    int passthrough_ts_delta = 0;
    str ssrc;

    // RTCP XR choices.
    bool xr_loss_rle = true;
    bool xr_dup_rle = true;
    bool xr_rcpt_times = true;
    bool xr_rcvr_rtt = true;
    bool xr_stat_summary = true;
    bool xr_voip_metrics = true;

    // Session metrics of the quality report.
    rtimestamp invite_started;
    int setup_delay_ms = -1;
    rtimestamp bye_sent_time;
    int bye_delay_ms = -1;
    str service_access;
    str end_reason;
    int service_failures = -1;

    // Send clock and timers.
    bool sending = false;
    int send_ticks = 0;
    unsigned int oob_event_timestamp = 0;
    int oob_event_code = -1;
    int oob_event_duration = 0;
    str oob_event_key;
    timeout rtp_timer;
    int rtp_timeout_s = 0;
    timeout abs_timer;
    str abs_reason;
    // A named timer of the call-control half with the argument its report
    // carries, so that MoveIVR can arm it again for another slot.
    struct named_timer {
        timeout timer;
        str argument;
    };
    std::map<str, named_timer> timers;

    void reset_contact();
    // ---- Media: relay topology, receive path, send clock, leg timers, trace.
    // Frames queued for this leg to send, one ring per source.
    struct outgoing_buffer {
        bool idle = true;
        int source = -1;
        int kind = -1;
        int head = 0;
        int tail = 0;
        str frames[16];
        int frame_codecs[16] {};
        unsigned int frame_timestamps[16] {};

        int out_size() const { return tail - head < 0 ? tail - head + 16 : tail - head; }
        void out_clear() { head = tail = 0; }
        void clear()
        {
            source = kind = -1;
            head = tail = 0;
            idle = true;
        }
    };
    // A further media stream of the SDP, relayed byte for byte.
    struct transparent_port {
        udp socket;
        rtimestamp last_packet;
        ip_port dest;
        // The address the remote's SDP named for this stream.
        ip_port signalled;
        void set_dest(ip_port const& address, bool force);
        void check_destination(ip_port const& from);
        // The sender is the stream's signalled address or the leg's
        // signalled media or signalling host.
        bool signalled_by(call_port const& leg, media_address const& from) const;
    };
    // Sequence state of the received stream: the validation of RFC 3550
    // appendix A.1, constant work per packet whatever the gap.
    struct sequence_check {
        uint16_t max_seq = 0;
        uint32_t cycles = 0;
        uint32_t bad_seq = 0x10001;
        int probation = 0;
        bool started = false;
    };

    outgoing_buffer out_buffers[2];
    std::map<int, transparent_port> transparent_ports;
    sequence_check rx_seq;
    // The extended sequence number of the stream's first packet; -1 none.
    long long rx_first_ext = -1;
    rtcp_xr rtcp_stats;
    // Until then a new source address may take the stream over (set by every
    // offer/answer exchange).
    rtimestamp latch_until;
    codec rx_codec;
    codec tx_codec;
    dtmf_recognition dtmf_detector;
    dtmf_synthesizer dtmf_rx_synth;
    // The event this leg sends and the tone of keys sent as audio.
    oob_event_sender oob_sender;
    dtmf_synthesizer dtmf_tx_synth;
    tone_detection tones;
    void media_changed()
    {
        media_epoch++;
        media_sockets_changed();
    }

    // Empties the buffers, the pass-through ports and the receive state.
    void clear_media();

    // Topology and buffers.
    void set_rtp_dest(std::set<int> const& slots);
    void add_rtp_dest(int s);
    void sub_rtp_dest(int s);
    void add_listener(int s);
    void set_codec_hint(int s);
    void reset_codec_hint();
    void allocate_obuf(int source, int kind);
    void free_obuf(int source, int kind);
    int find_obuf(int source, int kind) const;
    void add_audio(int source, int kind, int codec, unsigned int timestamp, str const& frame);
    void add_audio(int source, int kind, int codec, str const& frame);
    // An RFC 4733 packet of the source without the end bit: its event frame
    // (the packet's 4 timestamp bytes, then the code) replaces what the
    // source had queued here.
    void set_oob(int source, int kind, unsigned int timestamp, unsigned char const* key, int event);
    // The source's end packet, or audio after an event frame of the source.
    void end_oob(int source, int kind);
    bool set_destination();
    // Opens the window in which a new source address may take the stream.
    void open_latch_window();
    // An address no offer/answer names may take the stream from the source
    // learned: only from one that is learned and no longer signalled, and
    // only inside the latch window.
    bool may_relatch(bool source_signalled, bool source_empty, rtimestamp const& now) const;
    // The address is the signalled media address of the leg or on the host
    // its signalling comes from: evidence tied to signalling.
    bool is_signalled(media_address const& from) const;
    bool is_signalled(ip_port const& a) const;

    // The receive path: one datagram read from the leg's RTP socket. The
    // buffer is the reader's and may be rewritten in place (a pass-through
    // send writes the new header over the received one).
    // The buffer has 16 bytes of room after the datagram for an SRTP tag.
    void on_rtp(unsigned char* data, int length, media_address const& from, rtimestamp const& now, unsigned int receipt);
    // Checks and decrypts an SRTP packet in place (length loses the tag);
    // false when it is dropped (wrong tag, replay), and nothing changed.
    bool srtp_receive(unsigned char* data, int& length, int header);
    void on_rtcp(unsigned char const* data, int length, media_address const& from, rtimestamp const& now);
    // RTCP: the 5 s report (timer callback), its packets, BYE, the peer's
    // sender report.
    static void send_rtcp_update(int slot);
    void arm_rtcp(int ms);
    void send_rtcp_sr();
    str build_rtcp_sr(atimestamp const& wall, rtimestamp const& mono);
    void send_rtcp_bye(str const& reason);
    // The length field written and the packet padded to whole words.
    static str get_rtcp_packet(str const& packet);
    void send_rtcp_packet(str const& packet);
    void process_rtcp_sr(unsigned char const* packet, int length, atimestamp const& now);
    bool rtcp_sender_allowed(media_address const& from) const;
    // Packets missing from the received stream, for the report block.
    int lost_packets() const;
    // A datagram of a pass-through port.
    void on_transparent(int key, unsigned char const* data, int length, media_address const& from, rtimestamp const& now);

    // The send clock and the packets written.
    void start_sending();
    static void restart_rtp_clock();
    static void next_rtp_batch();
    void send_rtp();
    void send_rtp_inband();
    // One packet interval while an event is being sent: RFC 4733 packets
    // when the party negotiated telephone-event, tone otherwise.
    void send_rtp_outband();
    void send_dtmf_tone(int code);
    str get_10ms(int codec);
    void send_rtp_inband_payload(str const& payload, int payload_type);
    // The payload sits in a buffer with room for the 12-byte header before it.
    void send_rtp_passthrough(unsigned char* payload, int length, bool marker, int payload_type,
        rtimestamp const& time);
    void send_comfort_noise();
    static void add_signal(str& a, str const& b);
    static void set_signal(str& a, str const& b);
    void mix_moh(str& a, str const& moh);
    void mix_moh(str& a, int16_t const* music);

    // Leg timers.
    void add_timeout(int ms, str const& name, str const& argument);
    void clear_timeout(str const& name);
    void clear_timeouts();
    static void on_timeout(str const& slot, str const& name, str const& argument);
    void set_abs_timeout(int seconds, str const& reason);
    static void abs_hangup(int slot);
    static void rtp_hangup(int slot);

private:
    // One RFC 4733 packet of the event being sent, `copies` times with one
    // sequence number.
    void send_event_packet(int payload_type, oob_event_sender::step const& s, bool end, int copies);
    // Sends the 12-byte header and the payload that follows it in memory.
    void send_packet_out(unsigned char* packet, int length);
    void relay(unsigned char* payload, int length, int codec, unsigned int timestamp, unsigned char const* ts_bytes,
        bool marker, long long sequence, rtimestamp const& now);
    void queue_frames(call_port& d, int codec, unsigned char const* payload, int length, unsigned int timestamp,
        unsigned char const* ts_bytes);

    void clear_session_control_metrics();
};

// The table and its Call-ID index (one entry per allocated slot; equal keys
// keep insertion order). Built at program start in slot order, never
// destroyed.
extern call_port (&call_ports)[call_port_count];
extern std::multimap<str, int>& call_port_map;
extern int next_slot;

// Seconds a caller refused for load or for want of a leg is asked to wait
// before trying again (Retry-After).
extern str const c_load_retry_after;
// Slots in use: the first call_legs of the table (all 512 by default).
int call_port_limit();
// Legs taken or about to be: the busy slots in use, one more for each
// incoming leg not yet answered (its callee's leg may still come), and
// the free slots not yet settled. srv_run_mutex held.
int call_port_legs_committed();
// A slot's leg has ended and its end is posted to call control; whether
// everything call control said about that leg has been handled since.
// srv_run_mutex held.
void call_port_released(int slot);
bool call_port_settled(int slot);
// Takes a free slot round-robin after the one handed out last, indexes it
// under the Call-ID and registers the dialog's CSeq record; -1 when all
// slots in use are busy (nothing changes then).
int allocate_call_port(str const& call_id, str const& from_tag);
// Among the slots of the Call-ID, in insertion order, the first whose own
// (from) tag equals a non-empty tag_a or whose remote (to) tag equals a
// non-empty tag_b; -1 when none.
int find_port(str const& call_id, str const& tag_a, str const& tag_b);
int call_port_map_size();
// The first slot under a Call-ID; -1 when none.
int call_port_first(str const& call_id);

// The request entry of the SIP server's request path. A new INVITE outside
// any dialog becomes an incoming leg, or is answered 503 "Service
// Unavailable" (with Retry-After when it is refused for load; when its media
// ports cannot be opened the slot is erased). Returns the slot, -1 when
// refused.
int call_port_incoming_invite(sip_message& invite);
// A request inside the dialog of the leg in that slot.
void call_port_request(int slot, sip_message& request);

// Fills the bus's leg services (lookup by Call-ID, Reset) with this table's.
void install_call_port_bus_services();
// Installs the handlers of the media-path commands (ConnectCalls,
// ChangeRTPDest, CallMute, ConfMute, FaxDetection, StartT38,
// PlayConferenceAnnoucement, SetPlaybackSpeed, DeleteFile, SendAOC).
void install_media_commands();

// Sets the origin and connection addresses of the SDP and every media-level
// connection line to the address.
void patch_c_lines(sdp& s, str const& address);
// The stream number of a media line relayed unchanged: 1 T.38 (image over
// udptl), 2 video over RTP; 0 anything else, audio included.
int get_port_index(m_line const& m);
// The payload types of a media line into the map: static numbers 0 to 95,
// then the rtpmap lines of codecs not mapped yet.
void read_payload_types(m_line const& m, codec_map& map);
// SetCodecs and SendReinvite on the bus.
void install_leg_sdp_bus_handlers();
// The User-Agent value of the legs' messages: the setting, "/" and the
// version.
str user_agent_value();

// True when the port is not 0 and the address is neither empty nor 0.0.0.0.
bool valid_destination(ip_port const& a);
// Installs the legs' trace hook (call_port_add_log).
void install_leg_trace();

// The send sockets of multicast paging (setup_multicast_ports).
extern std::vector<udp>& multicast_ports4;
extern std::vector<udp>& multicast_ports6;

// Process-wide values of the media unit.
extern int alloc_port_begin, alloc_port_end, alloc_current_port;
// Bound media port pairs kept ready off srv_run_mutex once the process has
// threads; the first leg then starts its refill. Stopping closes them and
// joins the refill (a later leg starts it again).
void stop_leg_port_reserve();
// The RTP ports of the pairs ready now.
std::vector<int> leg_port_reserve_ports();
