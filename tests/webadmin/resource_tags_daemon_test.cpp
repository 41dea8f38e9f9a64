// The form tags that read files of the running daemon: the provisioning
// dial plans of "dialplans.xml", the ring melodies of the ring-tone
// description, and the links to an extension's own recordings, each for the
// session that owns them and escaped.

#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/web_client.h"

using test_support::daemon_process;
using test_support::http_ask;
using test_support::http_get;
using test_support::http_session;

namespace {

class ResourceTags : public ::testing::Test {
protected:
    daemon_process d;
    void SetUp() override
    {
        daemon_process::options o;
        o.rows = test_support::two_extensions(
            {{"web_pass", "pw-41"}, {"dial_plan", "office"}, {"personal_greetings", " 1"}}, {{"web_pass", "pw-42"}});
        // A scheduled conference room, 80, of the domain.
        o.rows.push_back({"users", 3, {{"alias", "3"}, {"domain", "1"}, {"type", "conferences"}, {"id", "1"}}});
        o.rows.push_back({"user_alias", 3, {{"user", "3"}, {"domain", "1"}, {"name", "80"}}});
        o.rows.push_back({"conferences", 1, {{"type", "scheduled"}, {"name", "Board <room>"}}});
        ASSERT_TRUE(d.prepare()) << d.error;
        ASSERT_EQ(mkdir((d.dir() + "/html").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((d.dir() + "/recordings").c_str(), 0700), 0);
        // Greetings 1 (listed) and 2 (on disk only) and the recorded name.
        for (char const* f : {"recordings/personal1-1.wav", "recordings/personal1-2.wav", "recordings/name1.wav"})
            write(f, "RIFF");
        write("html/dialplans.xml",
            "<?xml version=\"1.0\"?>\n<dialplans><plan name=\"default\"/><plan name=\"office\"/>"
            "<plan name=\"&lt;b&gt;x&quot;\"/></dialplans>\n");
        // The start moves an extension's dial plan into its account row.
        write("html/tmpl_res.htm",
            "[{ssi list_dialplans users:dial_plan:id none}]\n"
            "[{ssi list_melodies ring}]\n"
            "[{ssi wavlink personal1}][{ssi wavlink personal2}][{ssi wavfile name}][{ssi wavlink ringback}]\n"
            "[{ssi list_confrooms id room}][{ssi queue_history}]\n");
        ASSERT_TRUE(d.start(o)) << d.error;
    }
    void write(std::string const& name, std::string const& text)
    {
        std::ofstream f(d.dir() + "/" + name, std::ios::binary);
        f << text;
        ASSERT_TRUE(f.good()) << name;
    }
};

TEST_F(ResourceTags, DialPlansMelodiesAndGreetingLinks)
{
    std::string const user = http_session(d.http_port, "41", "pw-41", "user");
    ASSERT_NE(user, "-");
    test_support::http_answer const a = http_ask(d.http_port, http_get("/tmpl_res.htm", user));
    ASSERT_EQ(a.status, "HTTP/1.1 200 Ok") << a.head << a.body;
    std::string const want =
        "[<select id=\"dial_plan\" name=\"dial_plan\" class=\"cCombo\"><option value=\"\">none</option>\r\n"
        "<option value=\"default\">default</option>\r\n"
        "<option value=\"office\" selected=\"selected\">office</option>\r\n"
        "<option value=\"&#60;b&#62;x&#34;\">&#60;b&#62;x\"</option>\r\n</select>]\n"
        // An intercom tone is the exchange's own to choose: not offered.
        "[<select id=\"ring\" name=\"ring\" class=\"cCombo\"><option value=\"external\">external</option>\r\n"
        "<option value=\"internal\">internal</option>\r\n</select>]\n"
        // Greeting 2 is on disk but not listed: no link; no ringback file.
        // The delete button posts the page's form, which carries the token.
        "[<a href=\"playback.wav?file=personal1\" class=\"cText\" target=\"_blank\" id=\"play_personal1\"><img "
        "src=\"img/speaker.gif\" alt=\"&#9654;\"/></a><button type=\"submit\" class=\"link\" form=\"post_action\" "
        "formaction=\"tmpl_res.htm?deletewav=true&amp;file=personal1\" id=\"delete_personal1\" onclick=\"return "
        "confirm_delete();\"><img src=\"img/delete.gif\" alt=\"&#10005;\"/></button>][][recordings/name1.wav][]\n"
        "[<select id=\"room\" name=\"room\" class=\"cCombo\">\r\n<option value=\"80\">Board &lt;room&gt; (80)</option>\r\n"
        "</select>\r\n][]\n";
    EXPECT_EQ(a.body, want);
    // The link plays the recording to its owner.
    test_support::http_answer const play = http_ask(d.http_port, http_get("/playback.wav?file=personal1", user));
    EXPECT_EQ(play.status, "HTTP/1.1 200 Ok") << play.head;
    EXPECT_EQ(play.body, "RIFF");

    // Another user's session shows none of 41's recordings.
    std::string const other = http_session(d.http_port, "42", "pw-42", "user");
    ASSERT_NE(other, "-");
    test_support::http_answer const b = http_ask(d.http_port, http_get("/tmpl_res.htm", other));
    ASSERT_EQ(b.status, "HTTP/1.1 200 Ok") << b.head;
    EXPECT_EQ(b.body.find("personal1"), std::string::npos) << b.body;
    EXPECT_EQ(b.body.find("name1.wav"), std::string::npos) << b.body;
    EXPECT_NE(http_ask(d.http_port, http_get("/playback.wav?file=personal1", other)).body, "RIFF");
}

} // namespace
