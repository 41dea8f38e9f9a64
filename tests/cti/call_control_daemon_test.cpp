// Features and call control of devices against the running daemon, as CTI
// applications use them: CSTA over TCP from a user's application session,
// the same services in the management API's SOAP from a trusted address,
// and a telephony driver's text call control in its x-tapi subscription.
// The calls are real soft phones' (baresip), their media checked by the
// tones they hear. One daemon serves every case.
#include <sys/inotify.h>

#include <chrono>
#include <deque>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cti/csta_client.h"
#include "tests/runtime/child_process.h"
#include "tests/support/daemon.h"
#include "tests/support/digest.h"
#include "tests/support/sip_peer.h"
#include "tests/support/soft_phone.h"
#include "tests/support/soft_phone_tone.h"
#include "tests/support/web_client.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace test_support;

// The third phone's tone, apart from the two of test_support.
double const third_hz = 553;
milliseconds const step(15000);

std::string const ed4 = "http://www.ecma-international.org/standards/ecma-323/csta/ed4";
std::string const ed3 = "http://www.ecma-international.org/standards/ecma-323/csta/ed3";
std::string const decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

std::string between(std::string const& s, std::string const& a, std::string const& b, size_t from = 0)
{
    size_t const i = s.find(a, from);
    if (i == std::string::npos)
        return "";
    size_t const j = s.find(b, i + a.size());
    return j == std::string::npos ? "" : s.substr(i + a.size(), j - i - a.size());
}

std::string error_doc(std::string const& operation)
{
    return decl + "<CSTAErrorCode xmlns=\"" + ed4 + "\"><operation>" + operation + "</operation></CSTAErrorCode>";
}
std::string positive(std::string const& name) { return decl + "<" + name + " xmlns=\"" + ed4 + "\"/>"; }

std::string connection(std::string const& wrapper, std::string const& call_id, std::string const& device)
{
    return "<" + wrapper + "><callID>" + call_id + "</callID><deviceID>" + device + "</deviceID></" + wrapper + ">";
}

// The newest recording of what the phone heard (each call, and each new
// media stream, gets a file of its own).
std::string newest_heard(std::string const& dir)
{
    std::string best;
    std::filesystem::file_time_type when {};
    std::error_code e;
    for (auto const& f : std::filesystem::directory_iterator(dir, e)) {
        std::string const name = f.path().filename();
        if (name.size() <= 8 || name.compare(name.size() - 8, 8, "-dec.wav") != 0)
            continue;
        auto const t = std::filesystem::last_write_time(f.path(), e);
        if (best.empty() || t > when) {
            best = f.path();
            when = t;
        }
    }
    return best;
}

// A place in a phone's recordings: the file and the samples it had.
struct heard_mark {
    std::string file;
    size_t samples = 0;
};

heard_mark heard_now(std::string const& dir)
{
    std::string const file = newest_heard(dir);
    return {file, file.empty() ? 0 : read_wav(file).samples.size()};
}

// Whether the phone, from the sample `from` of its recording on, heard the
// tone for 1.2 s (present) or went 1.2 s with hardly any of it (absent);
// false at the deadline.
bool tone_after(std::string const& dir, double hz, heard_mark const& mark, bool present, milliseconds timeout,
    std::string& report)
{
    int const in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in >= 0)
        inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MODIFY);
    auto const end = steady_clock::now() + timeout;
    bool found = false;
    size_t seen = 0;
    while (!found) {
        std::string const file = newest_heard(dir);
        // A newer file than the mark's is heard from its start.
        size_t const from = file == mark.file ? mark.samples : 0;
        wav_samples w = file.empty() ? wav_samples {} : read_wav(file);
        seen = w.samples.size();
        if (w.rate > 0 && w.samples.size() > from) {
            w.samples.erase(w.samples.begin(), w.samples.begin() + long(from));
            int const n = w.rate / 50;
            int32_t const c[1] = {int32_t(std::lround(2 * std::cos(2 * M_PI * hz / w.rate) * 32768))};
            std::vector<bool> good;
            for (size_t at = 0; at + size_t(n) <= w.samples.size(); at += size_t(n))
                good.push_back(block_is_tone(w.samples.data() + at, n, c));
            int window = 0;
            for (size_t i = 0; i < good.size() && !found; i++) {
                window += good[i];
                if (i >= 60)
                    window -= good[i - 60];
                found = i >= 59 && (present ? window >= 42 : window <= 6);
            }
        }
        auto const left = duration_cast<milliseconds>(end - steady_clock::now()).count();
        if (found || left <= 0)
            break;
        pollfd p {in, POLLIN, 0};
        if (poll(&p, 1, int(std::min<long>(left, 200))) > 0) {
            char events[4096];
            while (read(in, events, sizeof events) > 0) { }
        }
    }
    if (in >= 0)
        close(in);
    report = dir + ": " + std::to_string(seen) + " samples, looking from " + std::to_string(mark.samples) + " for " +
        (present ? "" : "no ") + std::to_string(int(hz)) + " Hz";
    return found;
}

class CallControl : public ::testing::Test {
protected:
    static daemon_process* d;
    static void SetUpTestSuite()
    {
        d = new daemon_process;
        daemon_process::options o;
        o.settings["blacklist_attempts"] = "1000";
        o.settings["nat_tcp"] = "180";
        // The management program runs on another host than the exchange.
        o.settings["soap_trusted_ip"] = "127.0.0.3";
        o.rows = two_extensions({{"password", "pw41-secret"}, {"web_pass", "pw-41-user"}, {"vm_indicator", "2/7 (0/0)"}},
            {{"password", "pw42-secret"}, {"web_pass", "pw-42-user"}, {"dnd", "false"}});
        o.rows.push_back({"users", 3, {{"alias", "3"}, {"domain", "1"}, {"type", "extensions"}, {"id", "3"}}});
        o.rows.push_back({"user_alias", 3, {{"user", "3"}, {"domain", "1"}, {"name", "43"}, {"display", "43"}}});
        o.rows.push_back({"extensions", 3, {{"password", "pw43-secret"}, {"web_pass", "pw-43-user"}}});
        // 44 has two phones in its own case; no other case calls it.
        o.rows.push_back({"users", 4, {{"alias", "4"}, {"domain", "1"}, {"type", "extensions"}, {"id", "4"}}});
        o.rows.push_back({"user_alias", 4, {{"user", "4"}, {"domain", "1"}, {"name", "44"}, {"display", "44"}}});
        o.rows.push_back({"extensions", 4, {{"password", "pw44-secret"}, {"web_pass", "pw-44-user"}}});
        ASSERT_TRUE(d->start(o)) << d->error;
    }
    static void TearDownTestSuite()
    {
        delete d;
        d = nullptr;
    }

    // Rows are written behind: the backup download writes every one first.
    std::string extension_row(int id)
    {
        static std::string const admin = http_session(d->http_port, "admin", initial_admin_password(*d), "system");
        http_ask(d->http_port, http_get("/pbx.tar", admin));
        return d->read_file("extensions/" + std::to_string(id) + ".xml");
    }
    std::string column(int id, std::string const& name)
    {
        return between(extension_row(id), "<" + name + ">", "</" + name + ">");
    }

    // An application session of the user on a connection from 127.0.0.2.
    std::unique_ptr<csta_client> session(std::string const& user, std::string const& password)
    {
        auto c = std::make_unique<csta_client>(d->http_port, "127.0.0.2");
        EXPECT_TRUE(c->connected);
        std::string const start = c->ask("0001",
            decl + "<StartApplicationSession xmlns=\"http://www.ecma-international.org/standards/ecma-354/appl_session\">"
                   "<applicationInfo><applicationID>t</applicationID><applicationSpecificInfo><SessionLoginInfo>"
                   "<userName>" + user + "</userName><password>" + password +
                "</password><domain>localhost</domain></SessionLoginInfo></applicationSpecificInfo></applicationInfo>"
                "</StartApplicationSession>");
        EXPECT_NE(start.find("StartApplicationSessionPosResponse"), std::string::npos) << start;
        // A client of an earlier case may have had this address: its events
        // (and their Call-IDs) are not this session's.
        early.erase(c.get());
        return c;
    }
    // Events that came while an answer was awaited, per connection.
    static inline std::map<csta_client const*, std::deque<std::string>> early;

    // The answer's document without its frame, after checking the invoke
    // id; events on the way are kept for event().
    static std::string ask(csta_client& c, std::string const& invoke, std::string const& xml)
    {
        if (!c.send(invoke, xml))
            return "(not sent)";
        for (;;) {
            auto f = c.receive(step);
            if (!f)
                return "(no answer)";
            if (f->size() >= 8 && f->substr(4, 4) == "9999") {
                early[&c].push_back(f->substr(8));
                continue;
            }
            if (f->size() < 8 || f->substr(4, 4) != invoke)
                return "(frame: " + *f + ")";
            return f->substr(8);
        }
    }
    // The next event of the name, skipping others.
    static std::string event(csta_client& c, std::string const& name)
    {
        auto& kept = early[&c];
        while (!kept.empty()) {
            std::string const e = kept.front();
            kept.pop_front();
            if (e.find("<" + name + " ") != std::string::npos)
                return e;
        }
        for (;;) {
            auto f = c.receive(step);
            if (!f)
                return "(no " + name + ")";
            if (f->find("<" + name + " ") != std::string::npos)
                return f->substr(8);
        }
    }

    // One SOAP request to the management API from the address.
    http_answer soap(std::string const& body, std::string const& source = "127.0.0.3", std::string const& cookie = "")
    {
        std::string const envelope =
            "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:csta=\"" + ed4 + "\"><soap:Body>" + body + "</soap:Body></soap:Envelope>";
        return http_ask(d->http_port, http_post("/soap", cookie, "text/xml", envelope, "127.0.0.1"), 15000ms, false,
            source);
    }

    struct phone_set {
        soft_phone phone;
        soft_phone_audio audio;
    };
    // A registered soft phone of the extension, playing its tone.
    void start_phone(phone_set& p, std::string const& user, double hz)
    {
        std::string const base = d->root() + "/phones";
        std::filesystem::create_directories(base);
        p.audio.source = base + "/tone" + user + ".wav";
        p.audio.record = base + "/heard" + user + "-" + std::to_string(++recordings);
        ASSERT_TRUE(write_wav(p.audio.source, tone(hz, 8000), 8000));
        ASSERT_TRUE(p.phone.start(base + "/" + user + "-" + std::to_string(recordings), user,
            "pw" + user + "-secret", d->sip_udp_port, p.audio));
        ASSERT_NE(p.phone.wait_for("registered successfully", step), std::string::npos) << p.phone.output();
    }
    // Counted across the cases: each phone records into a folder of its own.
    static inline int recordings = 0;

    // The end of the daemon's log files, for a failure's message.
    static std::string log_tail()
    {
        std::string all;
        std::error_code ec;
        for (auto const& e : std::filesystem::directory_iterator(d->dir(), ec))
            if (e.path().filename().string().rfind("log", 0) == 0)
                all += d->read_file(e.path().filename().string());
        return all.size() > 20000 ? all.substr(all.size() - 20000) : all;
    }
};

daemon_process* CallControl::d = nullptr;

// Do not disturb, forwarding and message waiting of a device over TCP: each
// change is in the row on disk and read back; another user's device is
// refused as unknown and stays as it was.
TEST_F(CallControl, FeaturesOverTcpChangeAndReportTheColumns)
{
    auto c = session("41", "pw-41-user");
    std::string const dev = "<device>41@localhost</device>";
    struct step_case {
        char const* what;
        std::string request, answer;
        char const* column;
        int row;
        char const* value;
    } const cases[] = {
        {"dnd on", "<SetDoNotDisturb xmlns=\"" + ed4 + "\">" + dev + "<doNotDisturbOn>true</doNotDisturbOn></SetDoNotDisturb>",
            positive("SetDoNotDisturbResponse"), "dnd", 1, "true"},
        {"dnd read", "<GetDoNotDisturb>" + dev + "</GetDoNotDisturb>",
            decl + "<GetDoNotDisturbResponse xmlns=\"" + ed3 + "\"><doNotDisturbOn>true</doNotDisturbOn></GetDoNotDisturbResponse>",
            "dnd", 1, "true"},
        {"no answer", "<csta:SetForwarding xmlns:csta=\"x\"><csta:device>41@localhost</csta:device><FORWARDINGTYPE>forwardNoAns"
                      "</FORWARDINGTYPE><activateForward>true</activateForward><forwardDN>200</forwardDN><ringCount>5</ringCount>"
                      "</csta:SetForwarding>",
            positive("SetForwardingResponse"), "cfn_timeout", 1, "30"},
        {"forwarding read", "<GetForwarding>" + dev + "</GetForwarding>",
            decl + "<GetForwardingResponse xmlns=\"" + ed3 + "\"><forwardingList><forwardListItem><forwardingType>forwardNoAns"
                   "</forwardingType><forwardStatus>true</forwardStatus><forwardDN>200</forwardDN><ringCount>6</ringCount>"
                   "</forwardListItem></forwardingList></GetForwardingResponse>",
            "cfn", 1, "200"},
        {"type in lower case", "<SetForwarding>" + dev + "<forwardingType>forwardimmediate</forwardingType><activateForward>true"
                               "</activateForward><forwardDN>300</forwardDN></SetForwarding>",
            error_doc("invalidForwardingType"), "cfa", 1, ""},
        {"mwi read", "<GetMessageWaitingIndicator>" + dev + "</GetMessageWaitingIndicator>",
            decl + "<GetMessageWaitingIndicatorResponse xmlns=\"" + ed3 + "\"><messageWaitingOn>true</messageWaitingOn>"
                   "</GetMessageWaitingIndicatorResponse>",
            "vm_indicator", 1, "2/7 (0/0)"},
        {"mwi off", "<SetMessageWaitingIndicator>" + dev + "<messageWaitingOn>false</messageWaitingOn></SetMessageWaitingIndicator>",
            positive("SetMessageWaitingIndicatorResponse"), "vm_indicator", 1, ""},
        {"another user's device", "<SetDoNotDisturb><device>42@localhost</device><doNotDisturbOn>true</doNotDisturbOn>"
                                  "</SetDoNotDisturb>",
            error_doc("invalidDeviceID"), "dnd", 2, "false"},
        {"another user's forwarding", "<SetForwarding><device>42@localhost</device><forwardingType>forwardBusy"
                                      "</forwardingType><activateForward>true</activateForward><forwardDN>9</forwardDN>"
                                      "</SetForwarding>",
            error_doc("invalidDeviceID"), "cfb", 2, ""},
        // Off again, for the calls of the other cases.
        {"dnd off", "<SetDoNotDisturb>" + dev + "<doNotDisturbOn>false</doNotDisturbOn></SetDoNotDisturb>",
            positive("SetDoNotDisturbResponse"), "dnd", 1, "false"},
        {"no answer off", "<SetForwarding>" + dev + "<forwardingType>forwardNoAns</forwardingType><activateForward>false"
                          "</activateForward><forwardDN>200</forwardDN></SetForwarding>",
            positive("SetForwardingResponse"), "cfn", 1, ""},
        {"nothing forwarded", "<GetForwarding>" + dev + "</GetForwarding>",
            decl + "<GetForwardingResponse xmlns=\"" + ed3 + "\"><forwardingList><forwardListItem><forwardStatus>false"
                   "</forwardStatus></forwardListItem></forwardingList></GetForwardingResponse>",
            "cfn_timeout", 1, "30"},
    };
    int invoke = 10;
    for (auto const& k : cases) {
        std::string const id = std::to_string(invoke++);
        EXPECT_EQ(ask(*c, id.size() < 4 ? std::string(4 - id.size(), '0') + id : id, k.request), k.answer) << k.what;
        EXPECT_EQ(column(k.row, k.column), k.value) << k.what << "\n" << extension_row(k.row);
    }
}

// The same services in SOAP from the trusted address; a device without a
// domain is one of "localhost"; an untrusted sender changes nothing.
TEST_F(CallControl, FeaturesOverSoapChangeAndReportTheColumns)
{
    std::string const env_start = decl +
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:csta=\"" + ed4 +
        "\"><SOAP-ENV:Body>";
    std::string const env_end = "</SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";
    auto fault = [&](std::string const& operation) {
        return env_start +
            "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>CSTA Error"
            "</faultstring><detail><csta:CSTAErrorCode xmlns:csta=\"" + ed4 +
            "\"><csta:operation>" + operation + "</csta:operation></csta:CSTAErrorCode></detail></SOAP-ENV:Fault>" +
            env_end;
    };
    struct soap_case {
        char const* what;
        std::string body, source, status, answer;
        char const* column;
        char const* value;
    } const cases[] = {
        {"untrusted sender", "<SetDoNotDisturb><device>43</device><doNotDisturbOn>true</doNotDisturbOn></SetDoNotDisturb>",
            "127.0.0.2", "", "", "dnd", ""},
        {"dnd on", "<csta:SetDoNotDisturb><csta:device>43</csta:device><csta:doNotDisturbOn>true</csta:doNotDisturbOn>"
                   "</csta:SetDoNotDisturb>",
            "127.0.0.3", "HTTP/1.1 200 Ok", env_start + "<csta:SetDoNotDisturbResponse></csta:SetDoNotDisturbResponse>" + env_end,
            "dnd", "true"},
        {"dnd read", "<GetDoNotDisturb><device>43@localhost</device></GetDoNotDisturb>", "127.0.0.3", "HTTP/1.1 200 Ok",
            env_start + "<csta:GetDoNotDisturbResponse><csta:doNotDisturbOn>true</csta:doNotDisturbOn>"
                        "</csta:GetDoNotDisturbResponse>" + env_end,
            "dnd", "true"},
        {"busy forwarding", "<SetForwarding><device>43</device><forwardingType>forwardBusy</forwardingType><activateForward>"
                            "true</activateForward><forwardDN>300</forwardDN></SetForwarding>",
            "127.0.0.3", "HTTP/1.1 200 Ok", env_start + "<csta:SetForwardingResponse></csta:SetForwardingResponse>" + env_end,
            "cfb", "300"},
        {"forwarding read", "<GetForwarding><device>43</device></GetForwarding>", "127.0.0.3", "HTTP/1.1 200 Ok",
            env_start + "<csta:GetForwardingResponse><csta:forwardingList><csta:forwardListItem><csta:forwardingType>"
                        "forwardBusy</csta:forwardingType><csta:forwardStatus>true</csta:forwardStatus><csta:forwardDN>300"
                        "</csta:forwardDN></csta:forwardListItem></csta:forwardingList></csta:GetForwardingResponse>" +
                env_end,
            "cfb", "300"},
        {"unsupported type", "<SetForwarding><device>43</device><forwardingType>forwardDND</forwardingType><activateForward>"
                             "true</activateForward><forwardDN>301</forwardDN></SetForwarding>",
            "127.0.0.3", "HTTP/1.1 500 invalidForwardingType", fault("invalidForwardingType"), "cfb", "300"},
        {"unknown device", "<GetDoNotDisturb><device>49</device></GetDoNotDisturb>", "127.0.0.3",
            "HTTP/1.1 500 invalidDeviceID", fault("invalidDeviceID"), "cfb", "300"},
        {"unknown call", "<ClearCall><callToBeCleared>no-such-call</callToBeCleared></ClearCall>", "127.0.0.3",
            "HTTP/1.1 500 Internal Server Error", fault("invalidConnectionIdentifier"), "cfb", "300"},
        // Not registered anywhere: no call is created, and the program is
        // told so rather than handed an empty Call-ID.
        {"call of a phone that is not there", "<MakeCall><callingDevice>43</callingDevice><calledDirectoryNumber>42"
                                              "</calledDirectoryNumber></MakeCall>",
            "127.0.0.3", "HTTP/1.1 500 Internal Server Error", fault("invalidCalledDeviceID"), "cfb", "300"},
        // Off again, for the calls of the other cases.
        {"busy forwarding off", "<SetForwarding><device>43</device><forwardingType>forwardBusy</forwardingType>"
                                "<activateForward>false</activateForward><forwardDN>300</forwardDN></SetForwarding>",
            "127.0.0.3", "HTTP/1.1 200 Ok", env_start + "<csta:SetForwardingResponse></csta:SetForwardingResponse>" + env_end,
            "cfb", ""},
        {"dnd off", "<SetDoNotDisturb><device>43</device><doNotDisturbOn>false</doNotDisturbOn></SetDoNotDisturb>",
            "127.0.0.3", "HTTP/1.1 200 Ok", env_start + "<csta:SetDoNotDisturbResponse></csta:SetDoNotDisturbResponse>" + env_end,
            "dnd", "false"},
    };
    for (auto const& k : cases) {
        http_answer const a = soap(k.body, k.source);
        if (k.status.empty())
            EXPECT_EQ(a.body.find("SOAP-ENV"), std::string::npos) << k.what << a.body;
        else {
            EXPECT_EQ(a.status, k.status) << k.what;
            EXPECT_EQ(a.body, k.answer) << k.what;
        }
        EXPECT_EQ(column(3, k.column), k.value) << k.what << "\n" << extension_row(3);
    }
}

// An integrator's SOAP client (python3-zeep) calls the operations through
// their WSDL: it must read every answer and fault as SOAP 1.1, and the
// changes land in the device's row.
TEST_F(CallControl, SoapClientThroughTheWsdl)
{
    REQUIRE_TOOL("/usr/bin/python3");
    child_result const r = run_child("/usr/bin/python3",
        {source_dir() + "/tests/cti/soap_zeep_client.py", source_dir() + "/tests/cti/csta_soap.wsdl",
            "http://127.0.0.1:" + std::to_string(d->http_port) + "/soap", "127.0.0.3"},
        d->dir(), 30s);
    ASSERT_TRUE(r.error.empty()) << r.error;
    if (r.err.find("No module named 'zeep'") != std::string::npos)
        GTEST_FAIL() << "python3-zeep is missing: install the Debian package python3-zeep (make test installs it)";
    EXPECT_EQ(r.out,
        "dnd=true\n"
        "forwarding=forwardNoAns,true,200,6\n"
        "unknown device=invalidDeviceID\n"
        "unknown type=invalidForwardingType\n"
        "unknown call=invalidConnectionIdentifier\n"
        "dnd=false\n")
        << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(column(2, "dnd"), "false");
    EXPECT_EQ(column(2, "cfn"), "");
    EXPECT_EQ(column(2, "cfn_timeout"), "30");
}

// Hold, retrieve, single-step transfer, clear and deflect on real phones'
// calls, each seen in what the phones hear; another user's application may
// not touch the call.
TEST_F(CallControl, CallServicesActOnSoftPhoneCalls)
{
    REQUIRE_TOOL(baresip);
    phone_set p41, p42, p43;
    start_phone(p41, "41", caller_hz);
    start_phone(p42, "42", callee_hz);
    start_phone(p43, "43", third_hz);
    auto app41 = session("41", "pw-41-user");
    auto app42 = session("42", "pw-42-user");
    std::string const monitor = decl + "<MonitorStart xmlns=\"" + ed4 + "\"><monitorObject><deviceObject>";
    std::string const xref41 =
        between(ask(*app41, "0002", monitor + "41@localhost</deviceObject></monitorObject></MonitorStart>"),
            "<monitorCrossRefID>", "</monitorCrossRefID>");
    ASSERT_FALSE(xref41.empty());
    std::string const xref42 =
        between(ask(*app42, "0002", monitor + "42@localhost</deviceObject></monitorObject></MonitorStart>"),
            "<monitorCrossRefID>", "</monitorCrossRefID>");
    ASSERT_FALSE(xref42.empty());
    auto event_doc = [](std::string const& name, std::string const& xref, std::string const& content) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><" + name + " xmlns=\"" + ed4 + "\"><monitorCrossRefID>" +
            xref + "</monitorCrossRefID>" + content + "</" + name + ">";
    };
    auto device_ref = [](std::string const& wrapper, std::string const& device) {
        return "<" + wrapper + "><deviceIdentifier>" + device + "</deviceIdentifier></" + wrapper + ">";
    };

    p41.phone.command("/dial sip:42@localhost");
    ASSERT_NE(p42.phone.wait_for("Call established", step), std::string::npos) << p42.phone.output() << d->output();
    std::string const established = event(*app41, "EstablishedEvent");
    std::string const call41 = between(established, "<callID>", "</callID>");
    ASSERT_FALSE(call41.empty()) << established;
    std::string const call42 = between(event(*app42, "EstablishedEvent"), "<callID>", "</callID>");
    ASSERT_FALSE(call42.empty());
    std::string report;
    ASSERT_TRUE(hears_tone(p42.audio.record, caller_hz, step, report)) << report;

    // Held: 42 no longer hears 41; retrieved: it does again.
    heard_mark mark = heard_now(p42.audio.record);
    EXPECT_EQ(ask(*app41, "0003", "<HoldCall>" + connection("callToBeHeld", call41, "41@localhost") + "</HoldCall>"),
        positive("HoldCallResponse"));
    EXPECT_EQ(event(*app41, "HeldEvent"),
        event_doc("HeldEvent", xref41,
            connection("heldConnection", call41, "41@localhost") + device_ref("holdingDevice", "41@localhost") +
                "<cause>consultation</cause>"));
    EXPECT_TRUE(tone_after(p42.audio.record, caller_hz, mark, false, step, report)) << report;
    mark = heard_now(p42.audio.record);
    EXPECT_EQ(ask(*app41, "0004",
                  "<RetrieveCall>" + connection("callToBeRetrieved", call41, "41@localhost") + "</RetrieveCall>"),
        positive("RetrieveCallResponse"));
    EXPECT_TRUE(tone_after(p42.audio.record, caller_hz, mark, true, step, report)) << report;

    // 42's application may not hold, clear or transfer 41's leg, not even
    // naming its own device; the call goes on.
    for (std::string const& request :
        {"<HoldCall>" + connection("callToBeHeld", call41, "42@localhost") + "</HoldCall>",
            "<ClearConnection>" + connection("connectionToBeCleared", call41, "42@localhost") + "</ClearConnection>",
            "<SingleStepTransferCall>" + connection("activeCall", call41, "42@localhost") +
                "<transferredTo>43</transferredTo></SingleStepTransferCall>"})
        EXPECT_EQ(ask(*app42, "0005", request), error_doc("invalidCallID")) << request;
    EXPECT_EQ(ask(*app42, "0006", "<HoldCall>" + connection("callToBeHeld", call41, "41@localhost") + "</HoldCall>"),
        error_doc("invalidDeviceID"));
    mark = heard_now(p42.audio.record);
    EXPECT_TRUE(tone_after(p42.audio.record, caller_hz, mark, true, step, report)) << report;

    // 41 hands its partner on to 43 and leaves: 42 hears 43.
    size_t const closed41 = p41.phone.output().size();
    mark = heard_now(p42.audio.record);
    EXPECT_EQ(ask(*app41, "0007",
                  "<SingleStepTransferCall>" + connection("activeCall", call41, "41@localhost") +
                      "<transferredTo>43</transferredTo></SingleStepTransferCall>"),
        positive("SingleStepTransferCallResponse"));
    EXPECT_NE(p41.phone.wait_for("session closed", step, closed41), std::string::npos) << p41.phone.output();
    ASSERT_NE(p43.phone.wait_for("Call established", step), std::string::npos) << p43.phone.output() << d->output();
    EXPECT_TRUE(tone_after(p42.audio.record, third_hz, mark, true, step, report)) << report << log_tail();

    // A transfer in the management program's name must come from a party:
    // 41 has left the call, so its device may not move it.
    http_answer const stranger = soap("<TransferCall><callID>" + call42 + "</callID><deviceID>41</deviceID>"
                                      "<domain>localhost</domain><transferredTo>41</transferredTo></TransferCall>");
    EXPECT_EQ(stranger.status, "HTTP/1.1 500 Internal Server Error") << stranger.body;
    EXPECT_NE(stranger.body.find("<csta:operation>invalidCallID</csta:operation>"), std::string::npos) << stranger.body;

    // The management program clears 42's call: both phones hang up.
    size_t const closed42 = p42.phone.output().size(), closed43 = p43.phone.output().size();
    http_answer const cleared = soap("<ClearCall><callToBeCleared>" + call42 + "</callToBeCleared></ClearCall>");
    EXPECT_EQ(cleared.status, "HTTP/1.1 200 Ok") << cleared.body;
    EXPECT_NE(cleared.body.find("<csta:ClearCallResponse></csta:ClearCallResponse>"), std::string::npos) << cleared.body;
    EXPECT_NE(p42.phone.wait_for("session closed", step, closed42), std::string::npos) << p42.phone.output();
    EXPECT_NE(p43.phone.wait_for("session closed", step, closed43), std::string::npos) << p43.phone.output();
    // The first call's last event for 42: what follows is of the next call.
    EXPECT_NE(event(*app42, "ConnectionClearedEvent").find("<callID>" + call42 + "</callID>"), std::string::npos);

    // 41 calls 42 again; 42 deflects the call to 43, so 43 hears 41, and
    // 42's application sees its leg diverted there.
    size_t const again = p42.phone.output().size(), again43 = p43.phone.output().size();
    p41.phone.command("/dial sip:42@localhost");
    ASSERT_NE(p42.phone.wait_for("Call established", step, again), std::string::npos) << p42.phone.output();
    std::string const call42b = between(event(*app42, "EstablishedEvent"), "<callID>", "</callID>");
    ASSERT_FALSE(call42b.empty());
    mark = heard_now(p43.audio.record);
    EXPECT_EQ(ask(*app42, "0008",
                  "<DeflectCall>" + connection("callToBeDiverted", call42b, "42@localhost") +
                      "<newDestination>43</newDestination></DeflectCall>"),
        positive("DeflectCallResponse"));
    EXPECT_EQ(event(*app42, "DivertedEvent"),
        event_doc("DivertedEvent", xref42,
            connection("connection", call42b, "42@localhost") + device_ref("divertingDevice", "42@localhost") +
                device_ref("newDestination", "43") +
                "<lastRedirectionDevice><numberDialed /></lastRedirectionDevice>"
                "<localConnectionInfo>null</localConnectionInfo><cause>redirected</cause>"));
    ASSERT_NE(p43.phone.wait_for("Call established", step, again43), std::string::npos) << p43.phone.output();
    EXPECT_TRUE(tone_after(p43.audio.record, caller_hz, mark, true, step, report)) << report;
    p41.phone.command("/hangup");
}

// The call id that MakeCall answers names the call for every other
// service, over TCP and in SOAP, and is the one the events carry: the
// application holds, retrieves and transfers the call it made, clears one
// the management program made, and the management program transfers and
// clears its own.
TEST_F(CallControl, MakeCallAnswerNamesTheCallForEveryService)
{
    REQUIRE_TOOL(baresip);
    phone_set p41, p42, p43;
    start_phone(p41, "41", caller_hz);
    start_phone(p42, "42", callee_hz);
    start_phone(p43, "43", third_hz);
    auto app41 = session("41", "pw-41-user");
    std::string const xref41 = between(ask(*app41, "0101",
                                           "<MonitorStart><monitorObject><deviceObject>41@localhost</deviceObject>"
                                           "</monitorObject></MonitorStart>"),
        "<monitorCrossRefID>", "</monitorCrossRefID>");
    ASSERT_FALSE(xref41.empty());
    std::string report;

    // MakeCall over TCP: 41's phone answers by itself, then 42 rings.
    size_t at42 = p42.phone.output().size(), at43 = p43.phone.output().size();
    std::string const made = ask(*app41, "0102",
        "<MakeCall><callingDevice>41@localhost</callingDevice><calledDirectoryNumber>42</calledDirectoryNumber>"
        "<autoOriginate>doNotPrompt</autoOriginate></MakeCall>");
    std::string const call = between(made, "<callID>", "</callID>");
    ASSERT_FALSE(call.empty()) << made;
    ASSERT_NE(p42.phone.wait_for("Call established", step, at42), std::string::npos) << p42.phone.output() << log_tail();
    std::string const established = event(*app41, "EstablishedEvent");
    EXPECT_NE(established.find("<callID>" + call + "</callID>"), std::string::npos) << call << "\n" << established;
    ASSERT_TRUE(hears_tone(p42.audio.record, caller_hz, step, report)) << report;

    heard_mark mark = heard_now(p42.audio.record);
    EXPECT_EQ(ask(*app41, "0103", "<HoldCall>" + connection("callToBeHeld", call, "41@localhost") + "</HoldCall>"),
        positive("HoldCallResponse"));
    EXPECT_NE(event(*app41, "HeldEvent").find("<callID>" + call + "</callID>"), std::string::npos);
    EXPECT_TRUE(tone_after(p42.audio.record, caller_hz, mark, false, step, report)) << report;
    mark = heard_now(p42.audio.record);
    EXPECT_EQ(ask(*app41, "0104",
                  "<RetrieveCall>" + connection("callToBeRetrieved", call, "41@localhost") + "</RetrieveCall>"),
        positive("RetrieveCallResponse"));
    EXPECT_TRUE(tone_after(p42.audio.record, caller_hz, mark, true, step, report)) << report;

    // Transferred: 42 hears 43, 41 leaves.
    mark = heard_now(p42.audio.record);
    EXPECT_EQ(ask(*app41, "0105",
                  "<SingleStepTransferCall>" + connection("activeCall", call, "41@localhost") +
                      "<transferredTo>43</transferredTo></SingleStepTransferCall>"),
        positive("SingleStepTransferCallResponse"));
    ASSERT_NE(p43.phone.wait_for("Call established", step, at43), std::string::npos) << p43.phone.output() << log_tail();
    EXPECT_TRUE(tone_after(p42.audio.record, third_hz, mark, true, step, report)) << report;
    at42 = p42.phone.output().size();
    p43.phone.command("/hangup");
    ASSERT_NE(p42.phone.wait_for("session closed", step, at42), std::string::npos) << p42.phone.output();

    // MakeCall in SOAP; the application clears that call by its answer.
    auto soap_call = [&](std::string& id) {
        size_t const before = p42.phone.output().size();
        http_answer const a = soap("<MakeCall><callingDevice>41</callingDevice><calledDirectoryNumber>42"
                                   "</calledDirectoryNumber><autoOriginate>doNotPrompt</autoOriginate></MakeCall>");
        id = between(a.body, "<csta:callID>", "</csta:callID>");
        return a.status == "HTTP/1.1 200 Ok" && !id.empty() &&
            p42.phone.wait_for("Call established", step, before) != std::string::npos;
    };
    std::string soap_id;
    ASSERT_TRUE(soap_call(soap_id)) << p42.phone.output() << log_tail();
    size_t at41 = p41.phone.output().size();
    at42 = p42.phone.output().size();
    EXPECT_EQ(ask(*app41, "0106",
                  "<ClearConnection>" + connection("connectionToBeCleared", soap_id, "41@localhost") +
                      "</ClearConnection>"),
        positive("ClearConnectionResponse"));
    EXPECT_NE(p41.phone.wait_for("session closed", step, at41), std::string::npos) << p41.phone.output();
    EXPECT_NE(p42.phone.wait_for("session closed", step, at42), std::string::npos) << p42.phone.output();

    // The management program transfers its own call, then clears what is
    // left by the id the transfer answered.
    ASSERT_TRUE(soap_call(soap_id)) << p42.phone.output() << log_tail();
    at43 = p43.phone.output().size();
    mark = heard_now(p42.audio.record);
    http_answer const moved = soap("<TransferCall><callID>" + soap_id + "</callID><deviceID>41</deviceID>"
                                   "<domain>localhost</domain><transferredTo>43</transferredTo></TransferCall>");
    EXPECT_EQ(moved.status, "HTTP/1.1 200 Ok") << moved.body;
    std::string const remaining = between(moved.body, "<csta:transferredCall>", "</csta:transferredCall>");
    ASSERT_FALSE(remaining.empty()) << moved.body;
    ASSERT_NE(p43.phone.wait_for("Call established", step, at43), std::string::npos) << p43.phone.output() << log_tail();
    EXPECT_TRUE(tone_after(p42.audio.record, third_hz, mark, true, step, report)) << report;
    at42 = p42.phone.output().size();
    at43 = p43.phone.output().size();
    http_answer const cleared = soap("<ClearCall><callToBeCleared>" + remaining + "</callToBeCleared></ClearCall>");
    EXPECT_EQ(cleared.status, "HTTP/1.1 200 Ok") << cleared.body;
    EXPECT_NE(p42.phone.wait_for("session closed", step, at42), std::string::npos) << p42.phone.output();
    EXPECT_NE(p43.phone.wait_for("session closed", step, at43), std::string::npos) << p43.phone.output();
}

} // namespace

namespace {

// A telephony driver of the user: its x-tapi subscription from a host of
// its own, and the text requests it sends inside it.
struct tapi_driver {
    sip_peer peer;
    std::string user, password;
    int cseq = 1;

    // The subscription, challenged once: its final answer's status.
    int subscribe(int port, std::string const& source)
    {
        peer.source = source;
        if (!peer.open(sip_peer::udp, AF_INET, port))
            return 0;
        std::string nonce;
        for (int attempt = 0; attempt < 2; attempt++) {
            std::string m = "SUBSCRIBE sip:" + user + "@localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
                            "Max-Forwards: 70\r\nFrom: <sip:" + user + "@localhost>;tag={tag}\r\nTo: <sip:" + user +
                "@localhost>\r\nCall-ID: {call-id}\r\nCSeq: " + std::to_string(cseq) +
                " SUBSCRIBE\r\nContact: <sip:" + user + "@{host}>\r\nEvent: x-tapi\r\nExpires: 600\r\n";
            if (!nonce.empty())
                m += "Authorization: " +
                    digest_credentials(user, password, "localhost", nonce, "sip:" + user + "@localhost", "SUBSCRIBE") +
                    "\r\n";
            if (!peer.send(m + "Content-Length: 0\r\n\r\n"))
                return 0;
            std::string const want = std::to_string(cseq++) + " SUBSCRIBE";
            auto r = peer.expect([&](sip_text const& t) {
                return t.is_response() && t.status() >= 200 && t.header("CSeq") == want;
            });
            if (!r)
                return 0;
            if (r->status() != 401)
                return r->status();
            nonce = digest_param(r->header("WWW-Authenticate"), "nonce");
        }
        return 0;
    }
    // One request text in the subscription: the status of its answer.
    int request(std::string const& text)
    {
        std::string const m = "MESSAGE sip:" + user + "@localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\n"
                              "Max-Forwards: 70\r\nFrom: <sip:" + user + "@localhost>;tag={tag}\r\nTo: <sip:" + user +
            "@localhost>\r\nCall-ID: {call-id}\r\nCSeq: " + std::to_string(cseq) +
            " MESSAGE\r\nContent-Type: application/x-tapi\r\nContent-Length: " + std::to_string(text.size()) +
            "\r\n\r\n" + text;
        if (!peer.send(m))
            return 0;
        std::string const want = std::to_string(cseq++) + " MESSAGE";
        auto r = peer.expect([&](sip_text const& t) { return t.is_response() && t.header("CSeq") == want; });
        return r ? r->status() : 0;
    }
    // The next x-tapi NOTIFY whose body holds the text, answered 200;
    // others on the way are answered and passed over.
    std::string notify_with(std::string const& text, milliseconds wait = step)
    {
        auto const end = steady_clock::now() + wait;
        for (;;) {
            auto const left = duration_cast<milliseconds>(end - steady_clock::now());
            if (left.count() <= 0)
                return "(none with " + text + ")";
            auto n = peer.expect([](sip_text const& t) { return t.method() == "NOTIFY"; }, left);
            if (!n)
                return "(none with " + text + ")";
            peer.send(answer(*n, "200 OK", "drv", "", user));
            if (n->header("Event") == "x-tapi" && n->header("Content-Type") == "application/x-tapi" &&
                n->body.find(text) != std::string::npos)
                return n->body;
        }
    }
};

} // namespace

// A driver's MakeCall starts a call at its user's phone; the leg's states
// come back as LINE_CALLSTATE texts for its line, and CloseCall reaches the
// driver's own subscriptions, no other user's.
TEST_F(CallControl, TextCallControlStartsACall)
{
    REQUIRE_TOOL(baresip);
    phone_set p41;
    start_phone(p41, "41", caller_hz);
    tapi_driver driver {{}, "41", "pw41-secret"}, other {{}, "42", "pw42-secret"};
    ASSERT_EQ(driver.subscribe(d->sip_udp_port, "127.0.0.2"), 200) << driver.peer.error << log_tail();
    ASSERT_EQ(other.subscribe(d->sip_udp_port, "127.0.0.4"), 200) << other.peer.error;

    // Blanks and signs between the digits are dropped; the keys in any case.
    ASSERT_EQ(driver.request("action: makecall\r\nLINE: 3\r\nAddress: (4) 2-\r\n"), 200);
    EXPECT_NE(p41.phone.wait_for("Call established", step), std::string::npos) << p41.phone.output() << log_tail();
    EXPECT_EQ(driver.notify_with("LINECALLSTATE_RINGBACK"),
        "Message: LINE_CALLSTATE\r\nLine: 3\r\nParam1: LINECALLSTATE_RINGBACK\r\nParam2: LINECALLORIGIN_OUTBOUND\r\n");
    // Dropped by the driver (or ended by the exchange): the last state.
    ASSERT_EQ(driver.request("Action: Drop\r\nLine: 3\r\n"), 200);
    EXPECT_EQ(driver.notify_with("LINECALLSTATE_DISCONNECTED"),
        "Message: LINE_CALLSTATE\r\nLine: 3\r\nParam1: LINECALLSTATE_DISCONNECTED\r\nParam2: LINEDISCONNECTMODE_NORMAL\r\n");

    ASSERT_EQ(driver.request("Action: CloseCall\r\nLine: x\r\n"), 200);
    EXPECT_EQ(driver.notify_with("LINE_CLOSE"), "Message: LINE_CLOSE\r\nLine: 0\r\n");
    // 42's driver placed no call: it hears of none, nor of 41's line.
    EXPECT_EQ(other.notify_with("LINE_", 1500ms), "(none with LINE_)");
}

namespace {

// A phone of the user registered from a host of its own, answering what
// the exchange sends it.
bool bind_phone(tapi_driver& p, int expires);

bool register_phone(tapi_driver& p, int port, std::string const& source)
{
    p.peer.source = source;
    if (!p.peer.open(sip_peer::udp, AF_INET, port))
        return false;
    return bind_phone(p, 600);
}

// The phone's binding for the seconds (0: removed), challenged once.
bool bind_phone(tapi_driver& p, int expires)
{
    std::string nonce;
    for (int attempt = 0; attempt < 2; attempt++) {
        std::string const aor = "<sip:" + p.user + "@localhost>";
        std::string m = "REGISTER sip:localhost SIP/2.0\r\nVia: SIP/2.0/UDP {host};branch={branch}\r\nFrom: " + aor +
            ";tag={tag}\r\nTo: " + aor + "\r\nCall-ID: {call-id}\r\nCSeq: " + std::to_string(p.cseq) +
            " REGISTER\r\nContact: <sip:" + p.user + "@{host}>\r\nExpires: " + std::to_string(expires) + "\r\n";
        if (!nonce.empty())
            m += "Authorization: " +
                digest_credentials(p.user, p.password, "localhost", nonce, "sip:localhost", "REGISTER") + "\r\n";
        if (!p.peer.send(m + "Content-Length: 0\r\n\r\n"))
            return false;
        std::string const want = std::to_string(p.cseq++) + " REGISTER";
        auto r = p.peer.expect(
            [&](sip_text const& t) { return t.is_response() && t.status() >= 200 && t.header("CSeq") == want; });
        if (!r)
            return false;
        if (r->status() == 200)
            return true;
        nonce = digest_param(r->header("WWW-Authenticate"), "nonce");
    }
    return false;
}

} // namespace

// A user's one-click services reach only the user's own phones and
// features: check-sync names registrations by row, and a row of another
// account is passed over; the console's CSTA request acts for the session's
// own account only.
TEST_F(CallControl, AccountServicesOfTheWebActForTheOwnAccountOnly)
{
    tapi_driver own {{}, "41", "pw41-secret"}, foreign {{}, "42", "pw42-secret"};
    ASSERT_TRUE(register_phone(own, d->sip_udp_port, "127.0.0.5")) << own.peer.error << log_tail();
    ASSERT_TRUE(register_phone(foreign, d->sip_udp_port, "127.0.0.6")) << foreign.peer.error;
    std::string const cookie41 = http_session(d->http_port, "41", "pw-41-user", "user");
    std::string const cookie42 = http_session(d->http_port, "42", "pw-42-user", "user");
    ASSERT_EQ(cookie41.size(), 20u) << cookie41;

    // 41 asks every row id there may be: only its own phone is told.
    for (int row = 1; row <= 20; row++) {
        http_answer const a =
            http_ask(d->http_port, http_post_form("/pac_mailbox.htm?checksync=" + std::to_string(row), cookie41, {}));
        EXPECT_EQ(a.status, "HTTP/1.1 200 Ok") << row;
    }
    auto sync = own.peer.expect([](sip_text const& t) { return t.method() == "NOTIFY"; }, step);
    ASSERT_TRUE(sync) << own.peer.error << log_tail();
    EXPECT_EQ(sync->header("Event"), "check-sync");
    EXPECT_TRUE(foreign.peer.silent_for(1500ms));

    // An instant message from 41's page to 42 (and a name no account has).
    http_answer const im = http_ask(d->http_port,
        http_post_form("/pac_mailbox.htm", cookie41, {{"sendim", "Send"}, {"im_dest", "42 49"}, {"im_msg", "hello 42"}}));
    EXPECT_EQ(im.status, "HTTP/1.1 200 Ok");
    auto text = foreign.peer.expect([](sip_text const& t) { return t.method() == "MESSAGE"; }, step);
    ASSERT_TRUE(text) << foreign.peer.error << log_tail();
    EXPECT_EQ(text->body, "hello 42");
    foreign.peer.send(answer(*text, "200 OK", "ph42", "", "42"));

    // The console's CSTA request: 42's own do-not-disturb, not 41's.
    auto csta = [&](std::string const& device) {
        std::string const body = "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/"
                                 "envelope/\"><soap:Body><SetDoNotDisturb><device>" + device +
            "</device><doNotDisturbOn>true</doNotDisturbOn></SetDoNotDisturb></soap:Body></soap:Envelope>";
        return http_ask(d->http_port, http_post("/ajax.htm?action=csta&cmd=MakeCall", cookie42, "text/plain", body));
    };
    http_answer const refused = csta("41@localhost");
    EXPECT_EQ(refused.status, "HTTP/1.1 500 invalidDeviceID") << refused.body;
    EXPECT_NE(column(1, "dnd"), "true");
    http_answer const own_dnd = csta("42@localhost");
    EXPECT_EQ(own_dnd.status, "HTTP/1.1 200 Ok") << own_dnd.body;
    EXPECT_EQ(column(2, "dnd"), "true");
    EXPECT_EQ(csta("42@localhost").status, "HTTP/1.1 200 Ok");
    http_ask(d->http_port, http_post("/ajax.htm?action=csta&cmd=MakeCall", cookie42, "text/plain",
                               "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"s\"><soap:Body><SetDoNotDisturb>"
                               "<device>42@localhost</device><doNotDisturbOn>false</doNotDisturbOn></SetDoNotDisturb>"
                               "</soap:Body></soap:Envelope>"));
    // The phones go, so that the calls of the other cases ring only their
    // own phones.
    EXPECT_TRUE(bind_phone(own, 0)) << own.peer.error;
    EXPECT_TRUE(bind_phone(foreign, 0)) << foreign.peer.error;
}

// MakeCall for a device with two phones: the first rung only rings, the
// second answers. The call id answered, which is the first phone's leg's,
// still names the call: the events carry it, the losing phone's end is no
// end of the device's connection, and HoldCall and ClearConnection act on
// the call the second phone answered.
TEST_F(CallControl, MakeCallIdNamesTheCallWhicheverPhoneAnswers)
{
    REQUIRE_TOOL(baresip);
    tapi_driver ringing {{}, "44", "pw44-secret"};
    ASSERT_TRUE(register_phone(ringing, d->sip_udp_port, "127.0.0.7")) << ringing.peer.error << log_tail();
    phone_set p42, p44;
    start_phone(p42, "42", callee_hz);
    start_phone(p44, "44", caller_hz);
    auto app44 = session("44", "pw-44-user");
    ASSERT_FALSE(between(ask(*app44, "0201",
                             "<MonitorStart><monitorObject><deviceObject>44@localhost</deviceObject>"
                             "</monitorObject></MonitorStart>"),
        "<monitorCrossRefID>", "</monitorCrossRefID>")
                     .empty());
    // Every event up to the first of the name, in the order they came.
    auto events_until = [&](std::string const& name) {
        std::vector<std::string> seen;
        for (;;) {
            std::string e;
            if (auto& kept = early[app44.get()]; !kept.empty()) {
                e = kept.front();
                kept.pop_front();
            } else if (auto f = app44->receive(step)) {
                e = f->substr(8);
            } else {
                seen.push_back("(no " + name + ")");
                return seen;
            }
            seen.push_back(e);
            if (e.find("<" + name + " ") != std::string::npos)
                return seen;
        }
    };
    auto cleared_among = [](std::vector<std::string> const& events) {
        int n = 0;
        for (std::string const& e : events)
            n += e.find("<ConnectionClearedEvent ") != std::string::npos;
        return n;
    };

    size_t const at42 = p42.phone.output().size(), at44 = p44.phone.output().size();
    std::string const made = ask(*app44, "0202",
        "<MakeCall><callingDevice>44@localhost</callingDevice><calledDirectoryNumber>42</calledDirectoryNumber>"
        "<autoOriginate>doNotPrompt</autoOriginate></MakeCall>");
    std::string const call = between(made, "<callID>", "</callID>");
    ASSERT_FALSE(call.empty()) << made;
    auto invite = ringing.peer.expect([](sip_text const& t) { return t.method() == "INVITE"; }, step);
    ASSERT_TRUE(invite) << ringing.peer.error << log_tail();
    // The id answered is the leg of the phone that will not answer.
    ASSERT_EQ(invite->header("Call-ID"), call);
    ringing.peer.send(answer(*invite, "180 Ringing", "ring44", "", "44"));
    ASSERT_NE(p44.phone.wait_for("Call established", step, at44), std::string::npos) << p44.phone.output() << log_tail();
    ASSERT_NE(p42.phone.wait_for("Call established", step, at42), std::string::npos) << p42.phone.output() << log_tail();
    std::vector<std::string> events = events_until("EstablishedEvent");
    EXPECT_NE(events.back().find("<callID>" + call + "</callID>"), std::string::npos) << call << "\n" << events.back();

    // The ringing phone is cancelled.
    auto cancel = ringing.peer.expect([](sip_text const& t) { return t.method() == "CANCEL"; }, step);
    ASSERT_TRUE(cancel) << ringing.peer.error << log_tail();
    ringing.peer.send(answer(*cancel, "200 OK", "ring44", "", "44"));
    ringing.peer.send(answer(*invite, "487 Request Terminated", "ring44", "", "44"));
    EXPECT_TRUE(ringing.peer.expect([](sip_text const& t) { return t.method() == "ACK"; }, step)) << ringing.peer.error;

    std::string report;
    ASSERT_TRUE(hears_tone(p42.audio.record, caller_hz, step, report)) << report;
    heard_mark const mark = heard_now(p42.audio.record);
    EXPECT_EQ(ask(*app44, "0203", "<HoldCall>" + connection("callToBeHeld", call, "44@localhost") + "</HoldCall>"),
        positive("HoldCallResponse"));
    std::vector<std::string> const to_held = events_until("HeldEvent");
    events.insert(events.end(), to_held.begin(), to_held.end());
    EXPECT_NE(events.back().find("<callID>" + call + "</callID>"), std::string::npos) << events.back();
    EXPECT_TRUE(tone_after(p42.audio.record, caller_hz, mark, false, step, report)) << report;
    // The phone that lost the race ended no connection of the device.
    EXPECT_EQ(cleared_among(events), 0) << testing::PrintToString(events);

    size_t const closed42 = p42.phone.output().size(), closed44 = p44.phone.output().size();
    EXPECT_EQ(ask(*app44, "0204",
                  "<ClearConnection>" + connection("connectionToBeCleared", call, "44@localhost") + "</ClearConnection>"),
        positive("ClearConnectionResponse"));
    EXPECT_NE(p44.phone.wait_for("session closed", step, closed44), std::string::npos) << p44.phone.output();
    EXPECT_NE(p42.phone.wait_for("session closed", step, closed42), std::string::npos) << p42.phone.output();
    std::vector<std::string> const to_cleared = events_until("ConnectionClearedEvent");
    EXPECT_NE(to_cleared.back().find("<callID>" + call + "</callID>"), std::string::npos) << to_cleared.back();

    // The phone goes, so that no other case rings it.
    EXPECT_TRUE(bind_phone(ringing, 0)) << ringing.peer.error;
}
