// The documents posted to application servers and the destination read
// from an IVR answer.
#include <gtest/gtest.h>

#include <string>

#include "bus/queue.h"
#include "mgmt/appserver.h"

namespace {

std::string text(str const& v) { return std::string(v.cbuffer(), size_t(v.length())); }

// The body inside the system's envelope.
std::string in_envelope(std::string const& body) { return text(soap_put_in_envelope(str(body.c_str()))); }

TEST(AppServer, EachDocumentWithItsChildrenInOrder)
{
    str const odd("a&b<c");
    char const* const esc = "a&amp;b&lt;c";
    acd_welcome_element e;
    e.call_id = str("c\"1");
    e.from = odd;
    e.to = str("t'o");
    e.state = str("wait<ing");
    e.duration = 0;
    acd_welcome_element full = e;
    full.extension = str("ext&1@d");
    full.agent = str("ag<");
    full.reason = str("r&w");
    full.duration = 75;

    struct doc_case {
        char const* name;
        str document;
        std::string body;
    };
    doc_case const cases[] = {
        {"ivr input", soap_ivr_input(str("id<1"), odd, str("f"), str("t"), str("[::1]")),
            std::string("<sns:IVRInput><CallID>id&lt;1</CallID><Output>") + esc
                + "</Output><From>f</From><To>t</To><IpAdr>[::1]</IpAdr></sns:IVRInput>"},
        {"queue report without extension or agent", soap_acd_list(str("sip:q&1@d"), e),
            std::string("<sns:ACDWelcome><Queue>sip:q&amp;1@d</Queue><Element><Call-ID>c&quot;1</Call-ID><From>") + esc
                + "</From><To>t&apos;o</To><Duration>0</Duration><State>wait&lt;ing</State></Element></sns:ACDWelcome>"},
        {"queue report, all set", soap_acd_list(str("q"), full),
            std::string("<sns:ACDWelcome><Queue>q</Queue><Element><Call-ID>c&quot;1</Call-ID><From>") + esc
                + "</From><To>t&apos;o</To><Duration>75</Duration><State>wait&lt;ing</State>"
                  "<Extension>ext&amp;1@d</Extension><Agent>ag&lt;</Agent><Reason>r&amp;w</Reason></Element>"
                  "</sns:ACDWelcome>"},
        {"agent available", soap_acd_available(str("c"), str("q<"), str("a&"), odd, str("t")),
            std::string("<sns:ACDAvailable><CallID>c</CallID><From>") + esc
                + "</From><To>t</To><Queue>q&lt;</Queue><Agent>a&amp;</Agent></sns:ACDAvailable>"},
        {"calling card login", soap_callingcard_auth(str("c"), str("u"), str("1&2"), odd, str()),
            std::string("<sns:CallingCardLogin><CallID>c</CallID><UniqueID>u</UniqueID><Account>1&amp;2</Account>"
                        "<From>") + esc + "</From><To></To></sns:CallingCardLogin>"},
        {"credit with the second parameter only",
            soap_callingcard_credit(str("c"), str("u"), str("a"), str("d>"), odd, str("t"), str(), str("p&2"), str()),
            std::string("<sns:CallingCardCredit><CallID>c</CallID><UniqueID>u</UniqueID><Account>a</Account><From>")
                + esc + "</From><To>t</To><Destination>d&gt;</Destination><Parameter2>p&amp;2</Parameter2>"
                        "</sns:CallingCardCredit>"},
        {"calling card record", soap_callingcard_cdr(str("c"), str("u"), str("d"), odd, str("t"), str("1<2")),
            std::string("<sns:CallingCardCDR><CallID>c</CallID><UniqueID>u</UniqueID><From>") + esc
                + "</From><To>t</To><Destination>d</Destination><Duration>1<2</Duration></sns:CallingCardCDR>"},
        {"calling card record without duration", soap_callingcard_cdr(str(), str(), str(), str(), str(), str()),
            "<sns:CallingCardCDR><CallID></CallID><UniqueID></UniqueID><From></From><To></To>"
            "<Destination></Destination></sns:CallingCardCDR>"},
    };
    for (doc_case const& c : cases)
        EXPECT_EQ(text(c.document), in_envelope(c.body)) << c.name;
}

TEST(AppServer, TheDestinationOfAnIvrAnswer)
{
    struct answer_case {
        char const* name;
        int status;
        std::string body;
        char const* destination;
    };
    answer_case const cases[] = {
        {"prefixes and letter case",
            200,
            "<?xml version=\"1.0\"?><SOAP-ENV:envelope xmlns:SOAP-ENV=\"x\"><soap-env:BODY>"
            "<ns1:ivroutput><ns1:Other>1</ns1:Other><ns1:DESTINATION>first</ns1:DESTINATION>"
            "<ns1:destination>40&amp;1</ns1:destination></ns1:ivroutput></soap-env:BODY></SOAP-ENV:envelope>",
            "40&1"},
        {"no prefix", 204, "<Envelope><Body><IVROutput><Destination>123</Destination></IVROutput></Body></Envelope>",
            "123"},
        {"the system's own envelope", 200,
            text(soap_put_in_envelope(str("<sns:IVROutput><Destination>7</Destination></sns:IVROutput>"))),
            "7"},
        {"destination outside IVROutput", 200,
            "<Envelope><Body><Destination>9</Destination></Body></Envelope>", ""},
        {"root is not an envelope", 200, "<Body><IVROutput><Destination>9</Destination></IVROutput></Body>", ""},
        {"a redirect is not followed", 302,
            "<Envelope><Body><IVROutput><Destination>9</Destination></IVROutput></Body></Envelope>", ""},
        {"no answer", 0, "", ""},
        {"not XML", 200, "Destination: 9", ""},
    };
    for (answer_case const& c : cases)
        EXPECT_EQ(text(ivr_answer(c.status, str(c.body.c_str()))), c.destination) << c.name;
}

} // namespace
