#pragma once
// The session lines of the loopback SDP bodies the tests send: an offer
// (version 1) and an answer (version 2), each followed by a test's own media
// lines.

namespace test_sdp {

inline constexpr char offer_session[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
inline constexpr char answer_session[] = "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";

// An offer of PCMU alone on port 40000.
inline constexpr char pcmu_offer[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                     "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

} // namespace test_sdp
