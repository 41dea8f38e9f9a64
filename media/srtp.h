#pragma once
// SRTP and SRTCP (RFC 3711) with AES-CM-128 and HMAC-SHA1, for the SDES
// keys of a leg. One srtp_ctx protects one direction; the leg owns a pair.
// Only the suites with a tag (80 and 32 bits) exist: a context whose tag
// length is not 10 or 4 protects nothing and accepts nothing. The suite's
// tag length is SRTP's only: SRTCP carries an 80-bit tag under both (RFC
// 4568 section 6.2). Every packet operation works in the caller's buffer and
// allocates nothing. No lock: keying runs on the SIP side, packets on the
// RTP thread, both under the leg's srv_run_mutex.

#include <cstdint>

#include "foundation/str.h"
#include "media/aes.h"
#include "security/auth.h"

#include "foundation/gstrings.h"

// Tag bytes of a suite: 10 or 4; 0 for every other suite, which the legs
// refuse (a suite without authentication is never used).
int srtp_suite_tag_length(str const& suite);

// Tag bytes of SRTCP, whatever the suite. Some peers tag their SRTCP
// under the 32-bit suite with 4 bytes as their SRTP: such a packet is
// taken too, and the receiving context then says so (rtcp_tag_len), so that
// the leg answers that peer in kind.
constexpr int srtcp_tag_length = 10;

// The replay list of RFC 3711 section 3.3.2: the highest index taken and a
// window of the 64 before it.
struct srtp_replay {
    bool started = false;
    uint64_t highest = 0;
    uint64_t window = 0; // bit k: index highest - k was taken

    // True when the index was not taken yet and is not older than the window.
    bool fresh(uint64_t index) const;
    void add(uint64_t index);
};

// What a receiver keeps of one sending SSRC: its rollover counter, the
// highest sequence number taken (s_l of RFC 3711 appendix A) and the replay
// lists of SRTP and SRTCP. Each SSRC is a stream of its own (RFC 3711
// section 3.2.3): a peer's new SSRC starts afresh without giving up what
// was taken under an earlier one.
struct srtp_stream {
    uint32_t ssrc = 0;
    uint64_t last_used = 0; // 0: a free entry
    uint32_t roc = 0;
    bool seq_started = false;
    uint16_t s_l = 0;
    srtp_replay rtp_replay;
    srtp_replay rtcp_replay;
};

// The SSRCs a receiver remembers; past this many the one unused longest is
// forgotten (a peer changes its SSRC on a restart or a re-INVITE, rarely
// more often in one call).
constexpr int srtp_max_streams = 8;

struct srtp_ctx {
    str ssrc; // own SSRC when sending; four zero bytes when receiving
    int tag_len = 0;
    // SRTCP tag bytes: sending, what the packets carry; receiving, what the
    // peer's last packet taken carried.
    int rtcp_tag_len = srtcp_tag_length;
    // Sending: the ROC of the last packet protected. Receiving: the ROC a
    // new stream starts from (0 unless a test joins a stream late).
    uint32_t roc = 0;
    aes_cm_context rtp_ctx;
    aes_cm_context rtcp_ctx;
    // The session authentication keys with their pads already hashed.
    hmac_sha1_key rtp_auth {};
    hmac_sha1_key rtcp_auth {};
    bool keyed = false;
    // Receiving: one entry per sending SSRC, and the counter that orders
    // their use.
    srtp_stream streams[srtp_max_streams];
    uint64_t uses = 0;

    srtp_ctx() { clear(); }
    void clear();
    // The receiving state of an SSRC (in network order in the packet), or
    // null when none was taken from it.
    srtp_stream const* stream(uint32_t ssrc) const;
};

struct srtp_session_ctx {
    srtp_ctx recv_ctx;
    srtp_ctx send_ctx;
};

// Keys one direction from the 16-byte master key and 14-byte master salt;
// the tag length stays as the leg set it.
void srtp_init(srtp_ctx& c, str const& master_key, str const& master_salt, str const& ssrc);

// Counter blocks (RFC 3711 section 4.1.1): SSRC in bytes 4..7, the 48-bit
// packet index (ROC and sequence) in bytes 8..13.
void srtp_set_index(srtp_ctx& c, uint32_t roc, unsigned int sequence);
void srtp_set_ssrc(srtp_ctx& c, unsigned char const* ssrc);
// SRTCP: the 31-bit index in bytes 10..13.
void srtcp_set_index(srtp_ctx& c, uint32_t index);
void srtcp_set_ssrc(srtp_ctx& c, unsigned char const* ssrc);

// Protects an RTP packet in place: the payload after `header` bytes is
// encrypted with the index (ROC in the upper 16 bits, the sequence number
// written into the packet in the lower), and the tag is appended; the buffer
// has room for tag_len more bytes. Returns the new length, or -1 when the
// packet must not be sent (no key or tag, or a counter overflow).
int srtp_protect(srtp_ctx& c, unsigned char* packet, int length, int header, uint32_t index);

// Why a received packet was refused.
enum srtp_result { srtp_ok = 0, srtp_auth_fail = -1, srtp_replayed = -2, srtp_bad = -3 };
// Checks and decrypts a received RTP packet in place: the index estimated
// from the highest sequence taken under the packet's SSRC (one tag
// computation per packet, whatever the peer sends), the tag compared in
// constant time, that SSRC's replay list consulted. On success the payload
// is plain, *length loses the tag and *index is the packet's 48-bit index.
// A refused packet changes nothing.
srtp_result srtp_unprotect(srtp_ctx& c, unsigned char* packet, int* length, int header, uint64_t* index);

// SRTCP: encrypts everything after the first 8 bytes, appends the E flag
// with the index and the tag. Returns the new length or -1 (no key, index
// beyond 31 bits, counter overflow). Room for 4 + srtcp_tag_length more
// bytes; the tag is rtcp_tag_len bytes.
int srtcp_protect(srtp_ctx& c, unsigned char* packet, int length, uint32_t index);
// Checks the tag and the replay list of the sender's SSRC, decrypts when the
// E flag is set; *length becomes the plain compound's length (index word and
// tag removed). Under the 32-bit suite a 4-byte tag is taken as well. A
// refused packet changes nothing.
srtp_result srtcp_unprotect(srtp_ctx& c, unsigned char* packet, int* length);

// Tags compared without an early exit.
bool srtp_equal(unsigned char const* a, unsigned char const* b, int n);
