#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/gstrings.h"
#include "sip/sdp.h"
#include "tests/support/text.h"

namespace {

str S(std::string const& s) { return str(s.data(), int(s.size())); }
std::string T(str const& s) { return test_text::text(s); }

std::vector<std::string> T(std::vector<str> const& v)
{
    std::vector<std::string> r;
    for (str const& s : v)
        r.push_back(T(s));
    return r;
}

// What the message writer does to {x-pre-ipv} for one destination family.
std::string fill_ipv(std::string text, std::string const& family)
{
    std::string const ph = "{x-pre-ipv}";
    for (size_t at = text.find(ph); at != std::string::npos; at = text.find(ph, at + family.size()))
        text.replace(at, ph.size(), family);
    return text;
}

size_t count(std::string const& text, std::string const& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Bodies as peers send them; each is re-written as the description writes
// it: network and address types as the placeholder, no direction lines, no
// i=/u=/e= lines, CR LF endings.
struct rewrite_case {
    char const* name;
    char const* in;
    char const* out;
};

rewrite_case const rewrite_cases[] = {
    {"audio codecs with rtcp and ptime",
        "v=0\r\n"
        "o=user1 53655765 2353687637 IN IP4 192.0.2.10\r\n"
        "s=-\r\n"
        "c=IN IP4 192.0.2.10\r\n"
        "t=0 0\r\n"
        "m=audio 6000 RTP/AVP 0 8 18 101\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"
        "a=rtpmap:8 PCMA/8000\r\n"
        "a=rtpmap:18 G729/8000\r\n"
        "a=fmtp:18 annexb=no\r\n"
        "a=rtpmap:101 telephone-event/8000\r\n"
        "a=fmtp:101 0-15\r\n"
        "a=rtcp:6001\r\n"
        "a=ptime:20\r\n"
        "a=sendrecv\r\n",
        "v=0\r\n"
        "o=user1 53655765 2353687637 IN {x-pre-ipv} 192.0.2.10\r\n"
        "s=-\r\n"
        "c=IN {x-pre-ipv} 192.0.2.10\r\n"
        "t=0 0\r\n"
        "m=audio 6000 RTP/AVP 0 8 18 101\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"
        "a=rtpmap:8 PCMA/8000\r\n"
        "a=rtpmap:18 G729/8000\r\n"
        "a=fmtp:18 annexb=no\r\n"
        "a=rtpmap:101 telephone-event/8000\r\n"
        "a=fmtp:101 0-15\r\n"
        "a=rtcp:6001\r\n"
        "a=ptime:20\r\n"},
    {"srtp with crypto lines kept",
        "v=0\r\n"
        "o=- 3811 3811 IN IP4 10.0.0.5\r\n"
        "s=call\r\n"
        "c=IN IP4 10.0.0.5\r\n"
        "t=0 0\r\n"
        "m=audio 49170 RTP/SAVP 0 101\r\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:32\r\n"
        "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj|2^20|1:32\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"
        "a=rtpmap:101 telephone-event/8000\r\n",
        "v=0\r\n"
        "o=- 3811 3811 IN {x-pre-ipv} 10.0.0.5\r\n"
        "s=call\r\n"
        "c=IN {x-pre-ipv} 10.0.0.5\r\n"
        "t=0 0\r\n"
        "m=audio 49170 RTP/SAVP 0 101\r\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:32\r\n"
        "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj|2^20|1:32\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"
        "a=rtpmap:101 telephone-event/8000\r\n"},
    {"ipv6 origin and connection",
        "v=0\r\n"
        "o=- 1 2 IN IP6 2001:db8::17\r\n"
        "s=-\r\n"
        "c=IN IP6 2001:db8::17\r\n"
        "t=0 0\r\n"
        "m=audio 30000 RTP/AVP 9 101\r\n"
        "a=rtpmap:9 G722/8000\r\n",
        "v=0\r\n"
        "o=- 1 2 IN {x-pre-ipv} 2001:db8::17\r\n"
        "s=-\r\n"
        "c=IN {x-pre-ipv} 2001:db8::17\r\n"
        "t=0 0\r\n"
        "m=audio 30000 RTP/AVP 9 101\r\n"
        "a=rtpmap:9 G722/8000\r\n"},
    {"hold with 0.0.0.0 and sendonly",
        "v=0\r\n"
        "o=- 20 21 IN IP4 192.0.2.1\r\n"
        "s=-\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "t=0 0\r\n"
        "m=audio 5004 RTP/AVP 0\r\n"
        "a=sendonly\r\n"
        "a=rtpmap:0 PCMU/8000\r\n",
        "v=0\r\n"
        "o=- 20 21 IN {x-pre-ipv} 192.0.2.1\r\n"
        "s=-\r\n"
        "c=IN {x-pre-ipv} 0.0.0.0\r\n"
        "t=0 0\r\n"
        "m=audio 5004 RTP/AVP 0\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"},
    {"inactive at session level",
        "v=0\r\n"
        "o=- 20 22 IN IP4 192.0.2.1\r\n"
        "s=-\r\n"
        "c=IN IP4 192.0.2.1\r\n"
        "t=0 0\r\n"
        "a=inactive\r\n"
        "m=audio 5004 RTP/AVP 8\r\n",
        "v=0\r\n"
        "o=- 20 22 IN {x-pre-ipv} 192.0.2.1\r\n"
        "s=-\r\n"
        "c=IN {x-pre-ipv} 192.0.2.1\r\n"
        "t=0 0\r\n"
        "m=audio 5004 RTP/AVP 8\r\n"},
    {"audio and video with bandwidth and media-level c= lines",
        "v=0\r\n"
        "o=alice 2890844526 2890844527 IN IP4 host.example.com\r\n"
        "s=Session\r\n"
        "i=A talk\r\n"
        "u=http://example.com/x\r\n"
        "e=alice@example.com\r\n"
        "b=AS:512\r\n"
        "t=2873397496 2873404696\r\n"
        "a=group:BUNDLE a v\r\n"
        "m=audio 49170 RTP/AVP 0\r\n"
        "c=IN IP4 198.51.100.1\r\n"
        "a=mid:a\r\n"
        "m=video 51372 RTP/AVP 99 34\r\n"
        "c=IN IP4 198.51.100.2\r\n"
        "b=AS:384\r\n"
        "a=rtpmap:99 H264/90000\r\n"
        "a=fmtp:99 profile-level-id=42e01f;packetization-mode=1\r\n"
        "a=recvonly\r\n",
        "v=0\r\n"
        "o=alice 2890844526 2890844527 IN {x-pre-ipv} host.example.com\r\n"
        "s=Session\r\n"
        "c=IN {x-pre-ipv} 198.51.100.1\r\n"
        "b=AS:512\r\n"
        "t=2873397496 2873404696\r\n"
        "a=group:BUNDLE a v\r\n"
        "m=audio 49170 RTP/AVP 0\r\n"
        "c=IN IP4 198.51.100.1\r\n"
        "a=mid:a\r\n"
        "m=video 51372 RTP/AVP 99 34\r\n"
        "c=IN IP4 198.51.100.2\r\n"
        "b=AS:384\r\n"
        "a=rtpmap:99 H264/90000\r\n"
        "a=fmtp:99 profile-level-id=42e01f;packetization-mode=1\r\n"},
    {"empty session bandwidth and a lone b line before a media-level one",
        "v=0\r\n"
        "o=- 4 4 IN IP4 192.0.2.5\r\n"
        "s=-\r\n"
        "c=IN IP4 192.0.2.5\r\n"
        "b=\r\n"
        "t=0 0\r\n"
        "m=audio 5000 RTP/AVP 0\r\n"
        "b\r\n"
        "m=video 5002 RTP/AVP 31\r\n"
        "b=AS:384\r\n",
        "v=0\r\n"
        "o=- 4 4 IN {x-pre-ipv} 192.0.2.5\r\n"
        "s=-\r\n"
        "c=IN {x-pre-ipv} 192.0.2.5\r\n"
        "b=AS:384\r\n"
        "t=0 0\r\n"
        "m=audio 5000 RTP/AVP 0\r\n"
        "m=video 5002 RTP/AVP 31\r\n"
        "b=AS:384\r\n"},
    {"lines that begin with a blank or a tab in a media part",
        "v=0\r\n"
        "o=- 4 4 IN IP4 192.0.2.5\r\n"
        "s=-\r\n"
        "c=IN IP4 192.0.2.5\r\n"
        "t=0 0\r\n"
        "m=audio 5000 RTP/AVP 0\n"
        "b=\n"
        "\t=x\n"
        " =y\r\n"
        "a=z\r\n",
        "v=0\r\n"
        "o=- 4 4 IN {x-pre-ipv} 192.0.2.5\r\n"
        "s=-\r\n"
        "c=IN {x-pre-ipv} 192.0.2.5\r\n"
        "t=0 0\r\n"
        "m=audio 5000 RTP/AVP 0\r\n"
        "b=\r\n"
        "a=z\r\n"},
    {"t38 image line after audio on port 0",
        "v=0\r\n"
        "o=- 7 8 IN IP4 203.0.113.9\r\n"
        "s=-\r\n"
        "c=IN IP4 203.0.113.9\r\n"
        "t=0 0\r\n"
        "m=audio 0 RTP/AVP 0\r\n"
        "m=image 40000 udptl t38\r\n"
        "a=T38FaxVersion:0\r\n"
        "a=T38MaxBitRate:14400\r\n"
        "a=T38FaxRateManagement:transferredTCF\r\n"
        "a=T38FaxMaxDatagram:316\r\n"
        "a=T38FaxUdpEC:t38UDPRedundancy\r\n",
        "v=0\r\n"
        "o=- 7 8 IN {x-pre-ipv} 203.0.113.9\r\n"
        "s=-\r\n"
        "c=IN {x-pre-ipv} 203.0.113.9\r\n"
        "t=0 0\r\n"
        "m=audio 0 RTP/AVP 0\r\n"
        "m=image 40000 udptl t38\r\n"
        "a=T38FaxVersion:0\r\n"
        "a=T38MaxBitRate:14400\r\n"
        "a=T38FaxRateManagement:transferredTCF\r\n"
        "a=T38FaxMaxDatagram:316\r\n"
        "a=T38FaxUdpEC:t38UDPRedundancy\r\n"},
    {"bare line feeds, no t= and no m= format",
        "v=0\n"
        "o=- 5 5 IN IP4 192.0.2.3\n"
        "s=-\n"
        "c=IN IP4 192.0.2.3\n"
        "m=audio 4000 RTP/AVP\n"
        "a=rtpmap:0 PCMU/8000\n",
        "v=0\r\n"
        "o=- 5 5 IN {x-pre-ipv} 192.0.2.3\r\n"
        "s=-\r\n"
        "c=IN {x-pre-ipv} 192.0.2.3\r\n"
        "t=\r\n"
        "m=audio 4000 RTP/AVP 0\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"},
    {"several blanks between fields and junk lines in a media part",
        "v=0\r\n"
        "o=-  9   9 IN IP4   192.0.2.4\r\n"
        "s=-\r\n"
        "c=IN IP4 192.0.2.4\r\n"
        "t=0 0\r\n"
        "m=audio  5000  RTP/AVP  0   8\r\n"
        "junk\r\n"
        "\r\n"
        "x\r\n"
        "y=kept as it is\r\n",
        "v=0\r\n"
        "o=- 9 9 IN {x-pre-ipv} 192.0.2.4\r\n"
        "s=-\r\n"
        "c=IN {x-pre-ipv} 192.0.2.4\r\n"
        "t=0 0\r\n"
        "m=audio 5000 RTP/AVP 0 8\r\n"
        "y=kept as it is\r\n"},
};

TEST(SdpRewrite, ReceivedBodiesAreWrittenInTheSystemsForm)
{
    for (rewrite_case const& c : rewrite_cases) {
        SCOPED_TRACE(c.name);
        sdp const d {str(c.in)};
        std::string const out = T(d.serialize(true));
        EXPECT_EQ(out, c.out);
        // Writing what was written gives the same bytes again.
        EXPECT_EQ(T(sdp(S(out)).serialize(true)), out);
    }
}

// Bodies already in the written form come back byte for byte once the
// placeholder is filled for their own family.
TEST(SdpRewrite, CanonicalBodiesRoundTripExactly)
{
    struct row {
        char const* family;
        char const* body;
    } const rows[] = {
        {"IP4",
            "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
            "m=audio 2000 RTP/AVP 0 8 18 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
            "a=rtpmap:18 G729/8000\r\na=fmtp:18 annexb=no\r\na=rtpmap:101 telephone-event/8000\r\n"
            "a=fmtp:101 0-16\r\na=ptime:20\r\na=rtcp:2001\r\n"},
        {"IP6",
            "v=0\r\no=root 44 45 IN IP6 2001:db8::1\r\ns=x\r\nc=IN IP6 2001:db8::1\r\nb=CT:64\r\nt=0 0\r\n"
            "a=tool:x\r\nm=audio 2000 RTP/SAVP 0\r\n"
            "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
            "m=image 2002 udptl t38\r\na=T38FaxVersion:0\r\n"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.body);
        EXPECT_EQ(fill_ipv(T(sdp(str(r.body)).serialize(true)), r.family), r.body);
    }
}

TEST(SdpParse, SessionFields)
{
    struct row {
        char const* in;
        char const* user;
        char const* id;
        char const* version;
        char const* origin;
        char const* name;
        char const* timing;
        char const* bandwidth;
        char const* connection;
    } const rows[] = {
        {"v=0\r\no=bob 1 2 IN IP4 192.0.2.1\r\ns=S\r\nc=IN IP4 192.0.2.2\r\nb=AS:64\r\nt=1 2\r\n", "bob", "1", "2",
            "192.0.2.1", "S", "1 2", "AS:64", "192.0.2.2"},
        // Upper-case line letters count too.
        {"O=bob 1 2 IN IP4 192.0.2.1\r\nS=S\r\nC=IN IP4 192.0.2.2\r\nT=0 0\r\n", "bob", "1", "2", "192.0.2.1", "S",
            "0 0", "", "192.0.2.2"},
        // Missing lines overwrite the defaults with nothing.
        {"v=0\r\n", "", "", "", "", "", "", "", ""},
        // No session c= or b=: the first media part that has one gives it.
        {"v=0\r\no=- 1 1 IN IP4 a\r\nm=audio 1 RTP/AVP 0\r\nb=AS:1\r\nc=IN IP4 192.0.2.8\r\nm=audio 2 RTP/AVP 0\r\n"
         "c=IN IP4 192.0.2.9\r\n",
            "-", "1", "1", "a", "", "", "AS:1", "192.0.2.8"},
        // An empty b= line is as none: the next one that has a value gives
        // the bandwidth, a lone "b" line too.
        {"v=0\r\nb=\r\nm=audio 1 RTP/AVP 0\r\nb=AS:64\r\nb=AS:32\r\n", "", "", "", "", "", "", "AS:64", ""},
        {"v=0\r\nm=audio 1 RTP/AVP 0\r\nb\r\nm=audio 2 RTP/AVP 0\r\nb=AS:8\r\n", "", "", "", "", "", "", "AS:8",
            ""},
        // A short o= line: only the fields that are there.
        {"o=only two\r\nc=IN\r\n", "only", "two", "", "", "", "", "", ""},
        // Blanks inside s= and t= stay.
        {"s= a  b \r\nt= 0 0\r\n", "", "", "", "", " a  b ", " 0 0", "", ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.in);
        sdp const d {str(r.in)};
        EXPECT_EQ(T(d.user), r.user);
        EXPECT_EQ(T(d.session_id), r.id);
        EXPECT_EQ(T(d.session_version), r.version);
        EXPECT_EQ(T(d.origin_address), r.origin);
        EXPECT_EQ(T(d.session_name), r.name);
        EXPECT_EQ(T(d.timing), r.timing);
        EXPECT_EQ(T(d.bandwidth), r.bandwidth);
        EXPECT_EQ(T(d.connection_address), r.connection);
    }
}

TEST(SdpParse, MediaLinesAndAttributeLines)
{
    sdp const d {str("v=0\r\nm=audio 5000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\nc=IN IP4 1.2.3.4\r\n"
                     "a=sendrecv\r\nm=image 6000 udptl t38\r\na=T38FaxVersion:0\r\n")};
    ASSERT_EQ(d.media.size(), 2u);
    EXPECT_EQ(T(d.media[0].media), "audio");
    EXPECT_EQ(T(d.media[0].port), "5000");
    EXPECT_EQ(T(d.media[0].protocol), "RTP/AVP");
    EXPECT_EQ(T(d.media[0].formats), (std::vector<std::string> {"0", "8", "101"}));
    EXPECT_EQ(T(d.media[0].attributes), (std::vector<std::string> {"a=rtpmap:0 PCMU/8000", "c=IN IP4 1.2.3.4"}));
    EXPECT_EQ(T(d.media[0].direction), "a=sendrecv");
    EXPECT_EQ(T(d.media[1].media), "image");
    EXPECT_EQ(T(d.media[1].protocol), "udptl");
    EXPECT_EQ(T(d.media[1].formats), (std::vector<std::string> {"t38"}));
    EXPECT_EQ(T(d.media[1].attributes), (std::vector<std::string> {"a=T38FaxVersion:0"}));
    EXPECT_EQ(T(d.media[1].direction), "");
}

TEST(SdpParse, SessionAttributeLines)
{
    // Only "a=" lines of the session part; directions are taken out.
    sdp const d {str("v=0\r\na=tool:x\r\nb=AS:1\r\na=\r\na=sendonly\r\na=sendonlyx\r\nm=audio 1 RTP/AVP 0\r\na=y\r\n")};
    EXPECT_EQ(T(d.attributes), (std::vector<std::string> {"a=tool:x", "a=", "a=sendonlyx"}));
    ASSERT_EQ(d.media.size(), 1u);
    EXPECT_EQ(T(d.media[0].direction), "a=sendonly");
    EXPECT_EQ(T(d.media[0].attributes), (std::vector<std::string> {"a=y"}));
}

TEST(SdpParse, AssignmentReplacesEverything)
{
    sdp d {str("v=0\r\no=a 1 1 IN IP4 x\r\na=s\r\nm=audio 1 RTP/AVP 0\r\nm=video 2 RTP/AVP 31\r\n")};
    d = str("v=0\r\nb=AS:2\r\nm=audio 3 RTP/AVP 8\r\n");
    EXPECT_EQ(T(d.user), "");
    EXPECT_EQ(T(d.bandwidth), "AS:2");
    EXPECT_TRUE(d.attributes.empty());
    ASSERT_EQ(d.media.size(), 1u);
    EXPECT_EQ(T(d.media[0].port), "3");
}

TEST(SdpDirection, StateOfTheFirstAudioDescription)
{
    struct row {
        char const* in;
        char const* state;
        std::vector<std::string> directions;
    } const rows[] = {
        {"v=0\r\na=sendonly\r\nm=video 1 RTP/AVP 31\r\nm=audio 2 RTP/AVP 0\r\n", "sendonly",
            {"a=sendonly", "a=sendonly"}},
        {"v=0\r\na=sendonly\r\nm=video 1 RTP/AVP 31\r\nm=audio 2 RTP/AVP 0\r\na=sendrecv\r\n", "sendrecv",
            {"a=sendonly", "a=sendrecv"}},
        {"v=0\r\nm=video 1 RTP/AVP 31\r\na=inactive\r\n", "sendrecv", {"a=inactive"}},
        {"v=0\r\n", "sendrecv", {}},
        {"v=0\r\nm=audio 2 RTP/AVP 0\r\n", "", {""}},
        {"v=0\r\nm=audio 2 RTP/AVP 0\r\na=recvonly\r\na=inactive\r\n", "inactive", {"a=inactive"}},
        {"v=0\r\nm=audio 2 RTP/AVP 0\r\na=recvonly\r\nm=audio 3 RTP/AVP 0\r\na=sendonly\r\n", "recvonly",
            {"a=recvonly", "a=sendonly"}},
        // Only whole, exact lines are directions.
        {"v=0\r\nm=audio 2 RTP/AVP 0\r\na=SENDONLY\r\na=sendonly \r\na=sendonly:x\r\n", "", {""}},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.in);
        sdp const d {str(r.in)};
        EXPECT_EQ(T(d.get_sdp_state()), r.state);
        std::vector<std::string> directions;
        for (m_line const& m : d.media)
            directions.push_back(T(m.direction));
        EXPECT_EQ(directions, r.directions);
    }
}

TEST(SdpDirection, SetStateChangesAudioOnlyAndIsNotWritten)
{
    sdp d {str("v=0\r\nm=audio 2 RTP/AVP 0\r\na=sendrecv\r\nm=video 3 RTP/AVP 31\r\na=sendrecv\r\n"
               "m=audio 4 RTP/AVP 8\r\n")};
    std::string const before = T(d.serialize(true));
    d.set_sdp_state(str("inactive"));
    EXPECT_EQ(T(d.media[0].direction), "a=inactive");
    EXPECT_EQ(T(d.media[1].direction), "a=sendrecv");
    EXPECT_EQ(T(d.media[2].direction), "a=inactive");
    EXPECT_EQ(T(d.get_sdp_state()), "inactive");
    EXPECT_EQ(T(d.serialize(true)), before);
    EXPECT_EQ(count(before, "inactive"), 0u);
}

TEST(SdpAttributes, LookupsByName)
{
    m_line m;
    for (char const* a : {"a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000", "a=rtpmap:8 second/8000", "a=ptime:20",
             "a=fmtp:101 0-15", "a=fmtp::: colons", "a=rtcp", "a=", "b=rtpmap:9 x", "c=IN IP4 1.2.3.4", "a=Ptime:30",
             "a=rtpmap: 18 G729/8000", "a=rtpmap:+9 G722/8000", "a=rtpmap:x y"})
        m.attributes.push_back(str(a));
    struct row {
        char const* name;
        std::vector<std::string> values;
    } const rows[] = {
        {"rtpmap", {"0 PCMU/8000", "8 PCMA/8000", "8 second/8000", " 18 G729/8000", "+9 G722/8000", "x y"}},
        {"ptime", {"20"}},
        {"Ptime", {"30"}},
        {"fmtp", {"101 0-15", " colons"}},
        {"rtcp", {""}},
        {"", {}},
        {"c", {}},
        {"nothing", {}},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(T(m.get_attributes(str(r.name))), r.values);
        EXPECT_EQ(T(m.get_attribute(str(r.name))), r.values.empty() ? "" : r.values.front());
    }
    EXPECT_EQ(T(m.get_ptime()), "20");

    struct rtpmap_row {
        int pt;
        char const* value;
    } const maps[] = {
        {0, "0 PCMU/8000"}, {8, "8 PCMA/8000"}, {18, " 18 G729/8000"}, {9, "+9 G722/8000"}, {101, ""}, {-1, ""}};
    for (rtpmap_row const& r : maps) {
        SCOPED_TRACE(r.pt);
        EXPECT_EQ(T(m.get_rtpmap(r.pt)), r.value);
    }
    // A value without a number reads as payload type 0, after the real one.
    m.remove_rtpmap(0);
    EXPECT_EQ(T(m.get_rtpmap(0)), "x y");
    m.remove_rtpmap(8);
    EXPECT_EQ(T(m.get_rtpmap(8)), "8 second/8000");
    m.remove_rtpmap(8);
    EXPECT_EQ(T(m.get_rtpmap(8)), "");
    m.remove_rtpmap(77);
    EXPECT_EQ(T(m.get_attributes(str("rtpmap"))), (std::vector<std::string> {" 18 G729/8000", "+9 G722/8000", "x y"}));
    EXPECT_EQ(m.attributes.size(), 11u);
}

TEST(SdpAttributes, ALines)
{
    struct row {
        char const* line;
        bool is_a;
        char const* rest;
    } const rows[] = {
        {"a=x", true, "x"},
        {"a=", false, ""},
        {"a", false, ""},
        {"", false, ""},
        {"b=x", false, "x"},
        {"A=x", false, "x"},
        {"a=rtpmap:0 PCMU/8000", true, "rtpmap:0 PCMU/8000"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(is_aline(str(r.line)), r.is_a);
        EXPECT_EQ(T(get_aline(str(r.line))), r.rest);
    }
}

TEST(SdpMedia, EmptyPortAndDescription)
{
    struct row {
        char const* port;
        bool empty;
    } const rows[] = {{"0", true}, {"", true}, {"-5", true}, {"x", true}, {"1", false}, {"5004", false},
        {"5004/2", false}, {" 7", false}};
    for (row const& r : rows) {
        SCOPED_TRACE(r.port);
        m_line m;
        m.port = str(r.port);
        EXPECT_EQ(m.empty(), r.empty);
    }

    struct body_row {
        char const* in;
        bool empty;
    } const bodies[] = {
        {"v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nc=IN IP4 1.2.3.4\r\nt=0 0\r\n", true},
        {"v=0\r\nm=audio 1 RTP/AVP\r\nm=audio 2 RTP/AVP 0\r\n", true},
        {"v=0\r\nm=audio 0 RTP/AVP 0\r\n", false},
    };
    for (body_row const& r : bodies) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(sdp(str(r.in)).empty(), r.empty);
    }
    EXPECT_TRUE(sdp().empty());
}

TEST(SdpMedia, PortByMediaKind)
{
    sdp const d {str("v=0\r\nm=audio 0 RTP/AVP 0\r\nm=audio 5000 RTP/AVP 0\r\nm=image 6000 udptl t38\r\n")};
    struct row {
        char const* media;
        char const* port;
    } const rows[] = {{"audio", "0"}, {"image", "6000"}, {"video", ""}, {"Audio", ""}, {"", ""}};
    for (row const& r : rows) {
        SCOPED_TRACE(r.media);
        EXPECT_EQ(T(d.get_port(str(r.media))), r.port);
    }
}

TEST(SdpWrite, CryptoLinesOnlyWhenKept)
{
    sdp const d {str("v=0\r\nm=audio 5000 RTP/SAVP 0\r\n"
                     "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR\r\n"
                     "a=crypto\r\na=cryptox:1\r\na=rtpmap:0 PCMU/8000\r\n")};
    std::string const kept = T(d.serialize(true));
    std::string const dropped = T(d.serialize(false));
    EXPECT_EQ(count(kept, "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"), 1u);
    EXPECT_EQ(count(kept, "\r\na=crypto\r\n"), 1u);
    // Without its keys the line is no SRTP offer: it goes as plain RTP.
    EXPECT_EQ(dropped,
        "v=0\r\no=- 0 0 IN {x-pre-ipv} \r\ns=\r\nc=IN {x-pre-ipv} \r\nt=\r\nm=audio 5000 RTP/AVP 0\r\n"
        "a=cryptox:1\r\na=rtpmap:0 PCMU/8000\r\n");
    EXPECT_NE(kept.find("m=audio 5000 RTP/SAVP 0\r\n"), std::string::npos) << kept;
}

// An SRTP profile leaves only with a key to go with it: kept keys keep it,
// dropped or missing keys make it the plain profile; other profiles stay.
TEST(SdpWrite, SrtpProfileOnlyWithKeys)
{
    char const* const key = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR\r\n";
    // A name that only begins as the key's is no key (the fuzzer's input).
    char const* const lookalike = "a=cryptoa=sendonly128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0m\r\n";
    struct row {
        char const* profile;
        char const* key_line;
        bool keep;
        char const* written;
    } const rows[] = {
        {"RTP/SAVP", key, true, "RTP/SAVP"},
        {"RTP/SAVP", key, false, "RTP/AVP"},
        {"RTP/SAVP", "", true, "RTP/AVP"},
        {"RTP/SAVP", lookalike, true, "RTP/AVP"},
        {"RTP/SAVPF", key, true, "RTP/SAVPF"},
        {"RTP/SAVPF", key, false, "RTP/AVPF"},
        {"RTP/AVP", key, false, "RTP/AVP"},
        {"UDP/TLS/RTP/SAVP", "", false, "UDP/TLS/RTP/SAVP"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.profile) + " " + r.key_line + (r.keep ? " kept" : ""));
        sdp const d {S("v=0\r\nm=audio 5000 " + std::string(r.profile) + " 0\r\n" + r.key_line +
            "a=rtpmap:0 PCMU/8000\r\n")};
        std::string const out = T(d.serialize(r.keep));
        EXPECT_NE(out.find("m=audio 5000 " + std::string(r.written) + " 0\r\n"), std::string::npos) << out;
        // Read back, the line has the profile it was written with.
        sdp const again {S(out)};
        ASSERT_EQ(again.media.size(), 1u);
        EXPECT_EQ(T(again.media[0].protocol), r.written);
    }
}

// A key line leaves only when kept, at session level as in a media part,
// in whatever case it is written.
TEST(SdpWrite, CryptoLinesAtEveryLevelAndInAnyCase)
{
    struct row {
        char const* line;
        bool is_key;
    };
    std::vector<row> const rows = {
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR", true},
        {"A=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR", true},
        {"a=CRYPTO:1 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj", true},
        {"a=Crypto :1 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj", true},
        {"a=crypto\t1 inline:x", true},
        {"a=crypto", true},
        {"a=cryptox:1", false},
        {"a=crypt:1", false},
        {"a=rtpmap:0 PCMU/8000", false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.line);
        for (bool session : {true, false}) {
            // Session-level lines must begin "a=" to be kept at all.
            if (session && r.line[0] != 'a')
                continue;
            std::string const line = r.line;
            std::string const body = "v=0\r\n" + (session ? line + "\r\n" : std::string()) +
                "m=audio 5000 RTP/SAVP 0\r\n" + (session ? std::string() : line + "\r\n") + "a=ptime:20\r\n";
            sdp const d {S(body)};
            std::string const kept = T(d.serialize(true));
            std::string const dropped = T(d.serialize(false));
            EXPECT_EQ(count(kept, line + "\r\n"), 1u) << kept;
            EXPECT_EQ(count(dropped, line + "\r\n"), r.is_key ? 0u : 1u) << dropped;
            EXPECT_EQ(count(dropped, "a=ptime:20\r\n"), 1u);
            // A line the system sets itself is held to the same rule.
            sdp own;
            own.media.emplace_back();
            own.media[0].media = m_line::m_audio;
            own.media[0].port = str("5000");
            (session ? own.attributes : own.media[0].attributes).push_back(S(line));
            EXPECT_EQ(count(T(own.serialize(false)), line), r.is_key ? 0u : 1u);
            EXPECT_EQ(count(T(own.serialize(true)), line), 1u);
        }
    }
}

// Key lines taken out of any text, each with its own line end.
TEST(SdpWrite, DropCryptoLinesFromText)
{
    struct row {
        std::string in;
        std::string out;
    };
    std::vector<row> const rows = {
        {"v=0\r\na=crypto:1 k\r\na=x\r\n", "v=0\r\na=x\r\n"},
        {"a=crypto:1 k\r\n", ""},
        {"a=crypto:1 k", ""},
        {"v=0\na=CRYPTO:1 k\nA=crypto:2 k\na=x", "v=0\na=x"},
        {"v=0\ra=crypto:1 k\ra=x\r", "v=0\ra=x\r"},
        {"v=0\n\ra=crypto:1 k\n\ra=x", "v=0\n\ra=x"},
        {"v=0\r\n\r\na=crypto:1 k\r\n\r\n", "v=0\r\n\r\n\r\n"},
        {"--b\r\n\r\nv=0\r\na=crypto:1 k\r\n--b--\r\n", "--b\r\n\r\nv=0\r\n--b--\r\n"},
        {"x a=crypto:1 k\r\n \ta=crypto:2\r\n", "x a=crypto:1 k\r\n"},
        {"a=cryptox:1\r\n", "a=cryptox:1\r\n"},
        {"", ""},
    };
    for (row const& r : rows)
        EXPECT_EQ(T(drop_crypto_lines(S(r.in))), r.out) << r.in;
}

// Empty fields of the origin and media lines would shift the fields after
// them when the text is read back: they are written as "-" or "0".
TEST(SdpWrite, EmptyFieldsAreWrittenSoTheyReadBack)
{
    sdp const d {str("v=0\r\no=\r\nm=\r\nm=video\r\n")};
    std::string const once = T(d.serialize(true));
    EXPECT_EQ(once, "v=0\r\no=- 0 0 IN {x-pre-ipv} \r\ns=\r\nc=IN {x-pre-ipv} \r\nt=\r\nm=- 0 - 0\r\nm=video 0 - 0\r\n");
    sdp const again {str(once.data(), int(once.size()))};
    EXPECT_EQ(T(again.serialize(true)), once);
    ASSERT_EQ(again.media.size(), 2u);
    EXPECT_EQ(T(again.media[1].media), "video");
}

TEST(SdpWrite, NewDescriptionDefaults)
{
    sdp const a, b;
    EXPECT_EQ(T(a.session_version), T(a.session_id));
    EXPECT_EQ(T(b.session_version), T(b.session_id));
    EXPECT_TRUE(a.session_id.is_number());
    // Two fresh origins nearly never share an id; allow one collision.
    if (a.session_id == b.session_id) {
        sdp const c;
        EXPECT_NE(T(c.session_id), T(a.session_id));
    }
    std::string const id = T(a.session_id);
    EXPECT_EQ(T(a.serialize(true)),
        "v=0\r\no=- " + id + " " + id + " IN {x-pre-ipv} \r\ns=-\r\nc=IN {x-pre-ipv} \r\nt=0 0\r\n");

    sdp d {str("v=0\r\no=x 1 1 IN IP4 h\r\nb=AS:1\r\nc=IN IP4 h\r\na=y\r\nm=audio 1 RTP/AVP 0\r\n")};
    sdp const copy = d;
    d.clear();
    EXPECT_EQ(T(d.user), "-");
    EXPECT_TRUE(d.session_id.is_number());
    EXPECT_EQ(T(d.session_version), T(d.session_id));
    EXPECT_EQ(T(d.timing), "0 0");
    EXPECT_EQ(T(d.session_name), "-");
    EXPECT_TRUE(d.origin_address.empty() && d.bandwidth.empty() && d.connection_address.empty());
    EXPECT_TRUE(d.attributes.empty() && d.media.empty());
    // The copy kept everything.
    EXPECT_EQ(T(copy.user), "x");
    EXPECT_EQ(T(copy.bandwidth), "AS:1");
    ASSERT_EQ(copy.media.size(), 1u);
    EXPECT_EQ(T(copy.attributes), (std::vector<std::string> {"a=y"}));
}

TEST(SdpWrite, ValuesTheSystemSetsAreWrittenAsTheyAre)
{
    sdp d;
    d.origin_address = str("{x-pre-adrs}");
    d.connection_address = str("{x-pre-adrs}");
    m_line m;
    m.media = m_line::m_audio;
    m.port = str("4000");
    m.protocol = m_line::m_rtp_avp;
    m.formats = {str("0")};
    m.attributes = {str("a=rtpmap:0 PCMU/8000"), str("c=IN {x-pre-ipv} {x-pre-adrs}")};
    d.media.push_back(m);
    std::string const out = T(d.serialize(false));
    EXPECT_EQ(count(out, "{x-pre-adrs}"), 3u);
    EXPECT_EQ(count(out, "{x-pre-ipv}"), 3u);
    EXPECT_EQ(count(out, "%7B"), 0u);
}

// A peer's "{x-pre-" must not reach the message writer live, or it would be
// filled with the system's own address.
TEST(SdpWrite, ReceivedPlaceholdersAreEscaped)
{
    struct row {
        char const* in;
        char const* escaped; // expected in the output
    } const rows[] = {
        {"o=- 1 1 IN IP4 {x-pre-adrs}\r\n", "IN {x-pre-ipv} %7Bx-pre-adrs}\r\n"},
        {"c=IN IP4 {x-pre-adr}\r\n", "c=IN {x-pre-ipv} %7Bx-pre-adr}\r\n"},
        {"o={x-pre-adr} {x-pre-port} {x-pre-trans} IN IP4 a\r\n", "o=%7Bx-pre-adr} %7Bx-pre-port} %7Bx-pre-trans} IN"},
        {"s={x-pre-http}/{x-pre-https}\r\n", "s=%7Bx-pre-http}/%7Bx-pre-https}\r\n"},
        {"t={x-pre-ipv}\r\n", "t=%7Bx-pre-ipv}\r\n"},
        {"b={{x-pre-adr}}\r\n", "b={%7Bx-pre-adr}}\r\n"},
        {"a=x:{x-pre-adr}\r\n", "a=x:%7Bx-pre-adr}\r\n"},
        {"m={x-pre-adr} {x-pre-port} {x-pre-trans} {x-pre-adr}\r\n",
            "m=%7Bx-pre-adr} %7Bx-pre-port} %7Bx-pre-trans} %7Bx-pre-adr}\r\n"},
        {"m=audio 1 RTP/AVP 0\r\nc=IN IP4 {x-pre-adrs}\r\na=fmtp:0 {x-pre-\r\n",
            "c=IN IP4 %7Bx-pre-adrs}\r\na=fmtp:0 %7Bx-pre-\r\n"},
        // Other braces are the peer's own business.
        {"s={x-prE-adr}{x}\r\n", "s={x-prE-adr}{x}\r\n"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.in);
        std::string const out = T(sdp(str(r.in)).serialize(true));
        EXPECT_NE(out.find(r.escaped), std::string::npos) << out;
        // The only live placeholders are the writer's own two.
        EXPECT_EQ(count(out, "{x-pre-"), 2u) << out;
        EXPECT_EQ(count(out, "{x-pre-ipv} "), 2u) << out;
    }
    std::string const offer = T(generate_offer_from_offer(str("c=IN IP4 {x-pre-adr}\r\nm=audio 9 RTP/AVP 0\r\n"
                                                              "a=x:{x-pre-adrs}\r\nc=IN IP4 {x-pre-adr}\r\n")));
    EXPECT_EQ(count(offer, "{x-pre-"), 2u) << offer;
    EXPECT_EQ(count(offer, "%7Bx-pre-"), 2u) << offer;
}

// The output of generate_offer_from_offer from its "s=" line on; its origin
// is checked separately because the session id is random.
std::string without_origin(std::string const& text)
{
    size_t const o = text.find("\r\no=");
    size_t const s = text.find("\r\ns=");
    if (o == std::string::npos || s == std::string::npos)
        return text;
    return text.substr(0, o + 2) + text.substr(s + 2);
}

TEST(SdpOffer, OfferFromOffer)
{
    struct row {
        char const* name;
        char const* in;
        char const* out;
    } const rows[] = {
        {"audio with crypto and direction",
            "v=0\r\no=peer 1 1 IN IP4 192.0.2.1\r\ns=x\r\nc=IN IP4 192.0.2.1\r\nb=AS:80\r\nt=0 0\r\na=tool:y\r\n"
            "m=audio 5000 RTP/SAVP 0 101\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:abc\r\na=rtpmap:0 PCMU/8000\r\n"
            "a=sendonly\r\n",
            "v=0\r\ns=-\r\nc=IN {x-pre-ipv} \r\nt=0 0\r\nm=audio 5000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"},
        {"first audio with a positive port, then video, then t38",
            "v=0\r\nm=image 7000 udptl t38\r\nm=video 0 RTP/AVP 31\r\nm=audio 0 RTP/AVP 8\r\n"
            "m=audio 5002 RTP/AVP 0\r\na=p\r\nm=audio 5004 RTP/AVP 18\r\nm=video 6000 RTP/AVP 34\r\n"
            "m=video 6002 RTP/AVP 99\r\n",
            "v=0\r\ns=-\r\nc=IN {x-pre-ipv} \r\nt=0 0\r\nm=audio 5002 RTP/AVP 0\r\na=p\r\n"
            "m=video 6000 RTP/AVP 34\r\nm=image 7000 udptl t38\r\n"},
        {"image lines that are no t38 are left out", "v=0\r\nm=image 7000 udptl jpeg\r\nm=image 7002 RTP/AVP t38\r\n",
            "v=0\r\ns=-\r\nc=IN {x-pre-ipv} \r\nt=0 0\r\nm=image 7002 RTP/AVP t38\r\n"},
        {"t38 in the protocol place", "v=0\r\nm=image 7004 t38\r\n",
            "v=0\r\ns=-\r\nc=IN {x-pre-ipv} \r\nt=0 0\r\nm=image 7004 t38 0\r\n"},
        {"other media and port 0 only", "v=0\r\nm=audio 0 RTP/AVP 0\r\nm=application 9 TCP/BFCP *\r\n",
            "v=0\r\ns=-\r\nc=IN {x-pre-ipv} \r\nt=0 0\r\n"},
        {"no body at all", "", "v=0\r\ns=-\r\nc=IN {x-pre-ipv} \r\nt=0 0\r\n"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        std::string const out = T(generate_offer_from_offer(str(r.in)));
        EXPECT_EQ(without_origin(out), r.out);
        // A fresh origin: "-", a number twice, and no address.
        sdp const parsed {S(out)};
        EXPECT_EQ(T(parsed.user), "-");
        EXPECT_TRUE(parsed.session_id.is_number());
        EXPECT_EQ(T(parsed.session_version), T(parsed.session_id));
        std::string const id = T(parsed.session_id);
        EXPECT_NE(out.find("\r\no=- " + id + " " + id + " IN {x-pre-ipv} \r\n"), std::string::npos) << out;
    }
    EXPECT_EQ(T(generate_answer_from_offer(str("v=0\r\nm=audio 1 RTP/AVP 0\r\n"))), "");
    EXPECT_EQ(T(generate_answer_from_answer(str("v=0\r\nm=audio 1 RTP/AVP 0\r\n"))), "");
    EXPECT_EQ(T(generate_offer_initial()), "");
}

// Keeps the NUL bytes inside a literal.
#define LITERAL(s) std::string(s, sizeof(s) - 1)

TEST(SdpHostile, ParsesAndWritesWithoutHarm)
{
    std::vector<std::string> inputs = {
        "",
        "\r\n",
        "\r",
        "\n\r\n\r",
        "=",
        "m=",
        "m",
        "a=",
        "o=",
        "c=IN",
        "m=\r\nm=\r\n",
        "m= \r\n \r\n",
        "m=audio",
        "m=audio 1",
        LITERAL("v=0\r\nm=audio 1 RTP/AVP 0\0 8\r\na=x\0y\r\n"),
        LITERAL("o=\0\0\0\0\0 \0 \0\r\n\0"),
        "\xff\xfe=\xff\r\nm=\xff \xff \xff \xff\r\n\xff=\xff",
        "v=0\r\n\r\n\r\n m=audio 1 RTP/AVP 0\r\n",
        "a=sendrecv",
        "m=audio 1 RTP/AVP 0\ra=sendonly\r\rm=video 2 RTP/AVP 31\n\ra=x",
        "{x-pre-",
        "a={x-pre-{x-pre-{x-pre-",
        "c=IN IP4 {x-pre-adr",
        LITERAL("v=0\015\077\012o=- 0\310\310\310\310\310\310\310\3100\015\012mv=\015\304se#\015\012\3770 0\015\012m==rt0\015s=\012o=/ \024\3535V\012b=\0121\017P 0:-0e\015\012\011=ima\231e \0120 RTP/m=e:20\0159"),
        LITERAL("0v,\0\nm=imawe 7)\0\nm=imawe 7)\r\nwe s=m=imaw\nm=imae\nb\r\nwe s=m=imaw\nm=imae\nb=a"),
    };
    // Large but plausible attacks: many formats, many lines, one long line.
    std::string many_formats = "v=0\r\nm=audio 1 RTP/AVP";
    for (int i = 0; i < 20000; i++)
        many_formats += " " + std::to_string(i % 128);
    inputs.push_back(many_formats);
    std::string many_lines = "v=0\r\nm=audio 1 RTP/AVP 0\r\n";
    for (int i = 0; i < 20000; i++)
        many_lines += i % 3 ? "a=rtpmap:0 x\r\n" : "m=audio 2 RTP/AVP 8\r\n";
    inputs.push_back(many_lines);
    inputs.push_back("o=" + std::string(200000, ' ') + "x");
    inputs.push_back("a=" + std::string(100000, '{') + "x-pre-adr}");

    for (std::string const& in : inputs) {
        SCOPED_TRACE(in.substr(0, 60));
        sdp d {S(in)};
        // Every line that begins with "m=" and only those start a description.
        size_t m_lines = 0;
        for (size_t at = 0; at < in.size();) {
            size_t end = in.find_first_of("\r\n", at);
            if (end == std::string::npos)
                end = in.size();
            if (end - at >= 2 && in[at] == 'm' && in[at + 1] == '=')
                m_lines++;
            at = end + 1;
        }
        EXPECT_EQ(d.media.size(), m_lines);
        std::string const out = T(d.serialize(true));
        EXPECT_EQ(out.rfind("v=0\r\no=", 0), 0u);
        EXPECT_EQ(count(out, "{x-pre-"), 2u);
        // What was written reads back to the same text.
        EXPECT_EQ(T(sdp(S(out)).serialize(true)), out);
        (void)d.get_sdp_state();
        (void)d.empty();
        for (m_line& m : d.media) {
            (void)m.get_rtpmap(0);
            m.remove_rtpmap(0);
            (void)m.get_attributes(str("rtpmap"));
        }
        (void)generate_offer_from_offer(S(in));
    }
    sdp const last {S(many_formats)};
    ASSERT_EQ(last.media.size(), 1u);
    EXPECT_EQ(last.media[0].formats.size(), 20000u);
}

} // namespace
