#include "foundation/gstrings.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

struct gstring_row {
    char const* name;
    str const* constant;
    std::string expected;
};

#define ROW(c, v)                                                                                                      \
    gstring_row { #c, &c, v }

// Raw values carry zero bytes, so their expectations cannot be plain literals.
std::string zeros(std::size_t n) { return std::string(n, '\0'); }

void check_bytes(gstring_row const& r)
{
    str const& c = *r.constant;
    ASSERT_EQ(static_cast<std::size_t>(c.length()), r.expected.size()) << r.name;
    for (int i = 0; i < c.length(); ++i) {
        int const want = static_cast<unsigned char>(r.expected[static_cast<std::size_t>(i)]);
        ASSERT_EQ(static_cast<int>(c[i]), want) << r.name << ": byte " << i << " differs";
    }
}

TEST(gstrings, constants_hold_their_exact_bytes)
{
    gstring_row const rows[] = {
        // transports, schemes and address words
        ROW(c_udp, "udp"),
        ROW(c_tcp_socket, "tcp_socket"),
        ROW(c_tftps, "tftp/"),
        ROW(c_trunk_loopback, "lo"),
        ROW(c_sipc, "sip:"),
        ROW(c_telc, "+"),
        ROW(c_transporte, ";transport="),
        ROW(c_http_css, "http://"),
        ROW(c_https_css, "https://"),
        ROW(c_socket_tunnel, "t:"),
        // directions and methods
        ROW(c_input, "i"),
        ROW(c_output, "o"),
        ROW(c_dir_out, "out"),
        ROW(c_register, "REGISTER"),
        ROW(c_get, "GET"),
        // languages
        ROW(lang_de, "de"),
        ROW(lang_empty_str, "{}"),
        // header names, letter case matters to peers that compare it exactly
        ROW(c_call_id, "Call-Id"),
        ROW(c_cseq, "CSeq"),
        ROW(c_mime_version, "MIME-Version"),
        ROW(c_remote_party_id, "Remote-Party-ID"),
        ROW(c_hprivacy, "Privacy"),
        ROW(c_preferred_identity, "P-Preferred-Identity"),
        ROW(c_sip_etag, "SIP-ETag"),
        ROW(c_www_authenticate, "WWW-Authenticate"),
        ROW(c_rack, "RAck"),
        ROW(c_related_call, "Related-Call-ID"),
        ROW(c_content_disposition, "Content-Disposition"),
        // compact header names
        ROW(c_f, "f"),
        ROW(c_i, "i"),
        ROW(c_v, "v"),
        // header values and parameters
        ROW(c_subscription_state_active, "active;expires="),
        ROW(c_subscription_state_terminated, "terminated;reason=noresource"),
        ROW(c_party_called, "called"),
        ROW(c_flow_id, "flow-id"),
        ROW(c_lexpires, "expires"),
        ROW(c_supported_list, "100rel, replaces, norefersub"),
        ROW(c_allow_events_list, "refer"),
        ROW(c_allow_list, "INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE"),
        ROW(c_com_nortelnetworks_firewall, "com.nortelnetworks.firewall"),
        ROW(c_anonymous_invalid, "\"Anonymous\" <sip:anonymous@anonymous.invalid>"),
        // authentication words
        ROW(c_digest, "Digest"),
        ROW(c_ntlm, "NTLM"),
        ROW(c_gssapi_data, "gssapi-data"),
        ROW(c_nonce_count, "nc"),
        // reason phrases
        ROW(c_ok, "Ok"),
        ROW(c_180_ringing, "Ringing"),
        ROW(c_busy, "Busy Here"),
        ROW(c_not_supported, "Not Implemented"),
        ROW(c_not_possible, "Registration Not Possible"),
        ROW(c_does_not_exist, "Call/Transaction Does Not Exist"),
        ROW(c_black_listed, "Black listed Number"),
        ROW(c_unsupported_media, "Unsupported Media Type"),
        // event packages, content types and transfer encodings
        ROW(c_event_mwi, "message-summary"),
        ROW(c_event_presence_winfo, "presence.winfo"),
        ROW(c_type_dialog, "application/dialog-info+xml"),
        ROW(c_type_mwi, "application/simple-message-summary"),
        ROW(c_application_xml, "text/xml"),
        ROW(c_text_plain_utf8, "text/plain;charset=\"us-ascii\""),
        ROW(c_text_html_utf8, "text/html;charset=\"utf-8\""),
        ROW(c_multipart_mime, "multipart/mixed;boundary="),
        ROW(c_multipart_alternative, "multipart/alternative;boundary="),
        ROW(c_quoted_printable, "quoted-printable"),
        // SDP words
        ROW(c_aprefix, "a="),
        ROW(c_rtcp_xr, "rtcp-xr"),
        ROW(c_telephone_event, "telephone-event"),
        ROW(c_crypto_suite_aes0, "AES_CM_128_HMAC_SHA1_0"),
        ROW(c_crypto_suite_aes80, "AES_CM_128_HMAC_SHA1_80"),
        // account types
        ROW(c_type_hunt, "hunt"),
        ROW(c_type_srvflag, "srvflag"),
        ROW(c_type_click2dial, "click2dial"),
        // call states, hang-up reasons, results, login actions, policies
        ROW(c_reason_redirect, "redirected"),
        ROW(hangup_reason_busydetected, "busy"),
        ROW(hangup_reason_callduration, "duration"),
        ROW(service_access_result_success, "RG"),
        ROW(service_access_result_noringing, "NR"),
        ROW(login_action_registration, "reg"),
        ROW(policy_challenge, "challenge"),
        ROW(c_purpose_callback, "callback"),
        // prompt paths
        ROW(c_file_ringback, "$t/ringback.wav"),
        ROW(c_file_redirecting, "$a/pb_hold_redirect.wav"),
        ROW(c_file_moh, "moh.wav"),
        ROW(mb_beep, "$m/mb_beep.wav"),
        ROW(c_press0, "$a/bi_press_0.wav"),
        ROW(c_press_pound, "$a/bi_press_pound.wav"),
        ROW(bi_space, "space10"),
        ROW(bi_space2, "space20"),
        ROW(bi_space5, "space50"),
        ROW(bi_spaceh, "space5"),
        // file names, extensions and directories
        ROW(c_certificate_cert, "certificate.cert"),
        ROW(c_wav, ".wav"),
        ROW(c_xcgi, "x.cgi"),
        ROW(c_performance_image, "performance"),
        ROW(c_click_to_dial, "remote_call.htm"),
        // single characters
        ROW(c_pound, "#"),
        ROW(c_fslash, "/"),
        ROW(c_bslash, "\\"),
        ROW(c_colon, ": "),
        // raw byte values
        ROW(c_public_ip_adr, "\xC6\x29" + zeros(1) + "\x04"),
        ROW(c_0_0_0_0, zeros(4)),
        ROW(c_00000000, zeros(8)),
        ROW(c_0000000000000000, zeros(16)),
        ROW(c_0000000000000001, zeros(15) + "\x01"),
        ROW(c_127_0_0_1, "\x7F" + zeros(2) + "\x01"),
        // form fields, keywords and option values
        ROW(c_cmc1, "cmc1"),
        ROW(c_check_sync, "check-sync"),
        ROW(c_account_action, "acc_action"),
        ROW(c_vmail_attach, "attach"),
        ROW(c_source, "src"),
        ROW(c_selected, " selected=\"selected\""),
        ROW(c_provisioning2, "prov"),
        ROW(default_domain_password, "qimbrelt"),
    };
    for (gstring_row const& r : rows) {
        SCOPED_TRACE(r.name);
        check_bytes(r);
    }
}

#undef ROW

} // namespace
