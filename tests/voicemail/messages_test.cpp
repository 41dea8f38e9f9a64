// The message store and its notices in a temporary working directory:
// messages kept or discarded by their length, copies sharing one file, the
// numbered message list, the voicemail e-mail and the message-waiting
// state, and what a finished recording file completes.

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "accounts/report_hooks.h"
#include "db/config.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "db/webpages.h"
#include "foundation/utils.h"
#include "media/audiofile.h"
#include "tests/accounts/accounts_support.h"
#include "tests/support/bus_mirror.h"
#include "voicemail/mailbox.h"

namespace {

using namespace accounts_test;
using test_support::bus_record;

bool messages_exists(std::string const& path) { return ::access(path.c_str(), F_OK) == 0; }

int mode_of(std::string const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

std::string messages_slurp(std::string const& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void put_le(std::string& out, unsigned v, int n)
{
    for (int i = 0; i < n; i++)
        out += char((v >> (8 * i)) & 0xFF);
}

// A mono 8 kHz WAV of the format (1 PCM, 0x31 GSM) holding the audio bytes.
std::string messages_wav(std::string const& audio, int format = 1)
{
    std::string w = "RIFF";
    put_le(w, unsigned(36 + audio.size()), 4);
    w += "WAVEfmt ";
    put_le(w, 16, 4);
    put_le(w, unsigned(format), 2);
    put_le(w, 1, 2);
    put_le(w, 8000, 4);
    put_le(w, format == 1 ? 16000 : 1625, 4);
    put_le(w, format == 1 ? 2 : 65, 2);
    put_le(w, format == 1 ? 16 : 0, 2);
    w += "data";
    put_le(w, unsigned(audio.size()), 4);
    return w + audio;
}

void write(std::string const& path, std::string const& content) { std::ofstream(path, std::ios::binary) << content; }

// The time stamp text of now minus ms milliseconds.
str ago_ms(long long ms)
{
    atimestamp const now = atimestamp::now();
    long long const t = static_cast<long long>(now.get_time()) * 1000 + now.get_ms() - ms;
    return str::sprintf("%d.%d", str::arg_int(int(t / 1000)), str::arg_int(int(t % 1000)));
}

struct mail {
    int account;
    std::string subject, content_type, encoding, body;
};
std::vector<mail> messages_mails;
struct admin_mail {
    std::string subject, text;
};
std::vector<admin_mail> admin_mails;
struct post {
    std::string url, body, headers;
};
std::vector<post> messages_posts;

class Messages : public Accounts {
protected:
    test_support::bus_mirror bus;
    int d = 0;
    account owner, ann, ben;

    void SetUp() override
    {
        Accounts::SetUp();
        init_timezones();
        ::mkdir("recordings", 0700);
        d = domain("example.com");
        owner = extension(d, {"40"});
        ann = extension(d, {"41"});
        ben = extension(d, {"42"});
        messages_mails.clear();
        admin_mails.clear();
        messages_posts.clear();
        report_hooks.send_email = [](int account, str const& subject, str const& type, str const& encoding,
                                      str const& body) {
            messages_mails.push_back({account, s(subject), s(type), s(encoding), s(body)});
            return true;
        };
        report_hooks.send_admin_email = [](ctrl_settings::setting on_off, str const& subject, str const& text,
                                            str const&) {
            if (ctrl_read_registry(on_off) != "false")
                admin_mails.push_back({s(subject), s(text)});
        };
        voicemail_hooks.post = [](str const& url, str const& body, str const& headers) {
            messages_posts.push_back({s(url), s(body), s(headers)});
        };
    }
    void TearDown() override
    {
        audio_serve_requests();
        report_hooks.send_email = nullptr;
        report_hooks.send_admin_email = nullptr;
        voicemail_hooks.post = nullptr;
    }

    // A call from outside to the mailbox: the call object and its leg.
    int call(std::string const& sip_id)
    {
        int const cobj = cobjs.add_row(false);
        int const leg = legs.add_row(false);
        legs.set(leg, leg_call_id, str("77"), false, false);
        legs.set(leg, leg_sip_id, S(sip_id), false, false);
        legs.set(leg, leg_reference, num(cobj), true, false);
        cobjs.set(cobj, cobj_from, str("\"Carl\" <sip:555@example.com>;tag=1"), false, false);
        cobjs.set(cobj, cobj_to, str("<sip:40@example.com>"), false, false);
        cobjs.set(cobj, cobj_primary_leg, num(leg), true, false);
        return cobj;
    }
    // A recording of the call that began ms milliseconds ago, with its file.
    int recording(int cobj, account const& a, long long ms, char const* type = "com")
    {
        int const row = mailbox::allocate_message(cobj, a.user, str(type));
        messages.set(row, messages_start, ago_ms(ms), true, false);
        write(file_of(row), messages_wav(std::string(1600, 'a')));
        return row;
    }
    static std::string file_of(int row) { return s(messages.get(row, messages_filename)); }
    static std::string mwi(account const& a) { return s(get_extension_parm(a.user, extensions_vm_indicator)); }
    int message(account const& a, char const* fresh, char const* mark, char const* type, std::string const& file = "")
    {
        int const row = messages.add_row(false);
        messages.set(row, messages_user, num(a.user), false, false);
        messages.set(row, messages_start, ago_ms(0), false, false);
        messages.set(row, messages_new, str(fresh), false, false);
        messages.set(row, messages_attribute, str(mark), false, false);
        messages.set(row, messages_type, str(type), false, false);
        messages.set(row, messages_filename, S(file), true, false);
        if (!file.empty())
            write(file, messages_wav("x"));
        return row;
    }
};

TEST_F(Messages, NewRowTakesTheCallAndItsFileName)
{
    int const cobj = call("c1@carl");
    int const row = mailbox::allocate_message(cobj, owner.user, str("com"));
    EXPECT_EQ(s(messages.get(row, messages_user)), std::to_string(owner.user));
    EXPECT_EQ(s(messages.get(row, messages_from)), "\"Carl\" <sip:555@example.com>;tag=1");
    EXPECT_EQ(s(messages.get(row, messages_to)), "<sip:40@example.com>");
    EXPECT_EQ(file_of(row), "recordings/msg" + std::to_string(row) + ".wav");
    EXPECT_EQ(s(messages.get(row, messages_new)), "true");
    EXPECT_EQ(s(messages.get(row, messages_type)), "com");
    EXPECT_LE(atimestamp::now().diff_s(atimestamp(messages.get(row, messages_start))), 1);
}

// A caller who hangs up within the first second leaves nothing; from one
// second on the message is kept with its length and the caller's Call-ID.
// The lengths lie half a second or more from the next whole second: the
// clock runs on while a busy machine holds the test between the row's start
// and its end.
TEST_F(Messages, KeepOrDiscardByLength)
{
    struct row {
        long long elapsed_ms;
        int min_seconds;
        bool kept;
        char const* duration;
    };
    row const rows[] = {
        {500, 1, false, ""},
        {1000, 1, true, "1"},
        {2400, 1, true, "2"},
        {100, 0, true, "0"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.elapsed_ms);
        int const cobj = call("c1@carl");
        int const m = recording(cobj, owner, r.elapsed_ms);
        std::string const file = file_of(m);
        bus.take_down();
        EXPECT_EQ(mailbox::end_of_recording(cobj, m, r.min_seconds), r.kept);
        auto const down = bus.take_down();
        ASSERT_EQ(down.size(), 1u);
        EXPECT_EQ(down[0].name, "SetRecording");
        EXPECT_EQ(down[0].field("CallID"), "77");
        EXPECT_EQ(down[0].field("ID"), "mailbox");
        EXPECT_EQ(down[0].field("RecordFile"), "");
        audio_serve_requests();
        EXPECT_EQ(messages.has_row(m), r.kept);
        EXPECT_EQ(messages_exists(file), r.kept);
        if (r.kept) {
            EXPECT_EQ(s(messages.get(m, messages_type)), "vmail");
            EXPECT_EQ(s(messages.get(m, messages_duration)), r.duration);
            EXPECT_EQ(s(messages.get(m, messages_callid)), "c1@carl");
        }
    }
}

// The boxes that share the owner's get a row each on the one file, once the
// message is final: a message the caller discards leaves no copy behind.
// Deleting a copy keeps the file; the last row takes it along.
TEST_F(Messages, SharedBoxesGetCopiesOnOneFile)
{
    set_extension_parm(owner.user, extensions_mailbox_copy, str("41  42 99 41"));
    int const cobj = call("c2@carl");

    int const discarded = recording(cobj, owner, 3000);
    ASSERT_TRUE(mailbox::end_of_recording(cobj, discarded, 1));
    std::string const gone = file_of(discarded);
    mailbox::delete_message(discarded);
    audio_serve_requests();
    EXPECT_EQ(messages.size(), 0) << "no copy of a discarded message";
    EXPECT_FALSE(messages_exists(gone));

    int const kept = recording(cobj, owner, 3000);
    ASSERT_TRUE(mailbox::end_of_recording(cobj, kept, 1));
    std::string const file = file_of(kept);
    mailbox::send_new_message(kept);
    std::set<int> const sharing = messages.search_list(messages_filename, S(file), 100, 0, false);
    std::vector<int> const rows(sharing.begin(), sharing.end());
    ASSERT_EQ(rows.size(), 4u) << "the kept row, two for 41 (listed twice), one for 42";
    std::map<int, int> per_owner;
    for (int r : rows) {
        per_owner[messages.get(r, messages_user).value()]++;
        EXPECT_EQ(s(messages.get(r, messages_callid)), "c2@carl");
        EXPECT_EQ(s(messages.get(r, messages_duration)), "3");
        EXPECT_EQ(s(messages.get(r, messages_type)), "vmail");
    }
    EXPECT_EQ(per_owner[owner.user], 1);
    EXPECT_EQ(per_owner[ann.user], 2);
    EXPECT_EQ(per_owner[ben.user], 1);
    EXPECT_EQ(mwi(owner), "1/0 (0/0)");
    EXPECT_EQ(mwi(ann), "2/0 (0/0)");
    EXPECT_EQ(mwi(ben), "1/0 (0/0)");

    for (size_t i = 0; i < rows.size(); i++) {
        mailbox::delete_message(rows[i]);
        audio_serve_requests();
        EXPECT_EQ(messages_exists(file), i + 1 < rows.size()) << i;
    }
}

// Read and deleted by Call-ID: every mailbox that holds the message at once,
// with its indicator. A row without a Call-ID is no match for an empty one.
TEST_F(Messages, ReadAndDeletedByCallId)
{
    set_extension_parm(owner.user, extensions_mailbox_copy, str("41"));
    int const cobj = call("c3@carl");
    int const kept = recording(cobj, owner, 2000);
    mailbox::end_of_recording(cobj, kept, 1);
    mailbox::send_new_message(kept);
    int const other = message(ben, "true", "", "vmail", "recordings/other.wav");
    mailbox::send_mwi(ben.user);
    EXPECT_EQ(mwi(ann), "1/0 (0/0)");

    mailbox::mark_as_read(str());
    mailbox::delete_message(str());
    EXPECT_EQ(s(messages.get(other, messages_new)), "true");
    EXPECT_EQ(mwi(ben), "1/0 (0/0)");
    mailbox::mark_row_as_read(other);
    EXPECT_EQ(mwi(ben), "0/1 (0/0)");

    mailbox::mark_as_read(str("c3@carl"));
    EXPECT_EQ(mwi(owner), "0/1 (0/0)");
    EXPECT_EQ(mwi(ann), "0/1 (0/0)");
    mailbox::delete_message(str("c3@carl"));
    EXPECT_EQ(mwi(owner), "0/0 (0/0)");
    EXPECT_EQ(mwi(ann), "0/0 (0/0)");
    EXPECT_TRUE(messages.has_row(other));
}

// New messages first, numbered in row order over new and saved alike.
TEST_F(Messages, MessageListNumbersInRowOrder)
{
    std::map<int, account const*> plan = {{5, &owner}, {7, &owner}, {9, &owner}};
    for (int id = 1; id <= 9; id++) {
        int const row = message(plan.count(id) ? owner : ann, id == 7 ? "false" : "true", "", "vmail",
            "recordings/m" + std::to_string(id) + ".wav");
        ASSERT_EQ(row, id);
    }
    int n, sv, nu, su, np, sp;
    EXPECT_EQ(s(mailbox::count_messages(owner.user, n, sv, nu, su, np, sp)), "5:1 9:3 7:2");
    EXPECT_EQ(std::vector<int>({n, sv, nu, su}), std::vector<int>({2, 1, 0, 0}));
    mailbox::send_mwi(owner.user);
    EXPECT_EQ(mwi(owner), "2/1 (0/0)");
}

TEST_F(Messages, MarksAndKindsAreCounted)
{
    message(owner, "true", "urgent", "vmail");
    message(owner, "true", "", "vmail");
    message(owner, "false", "private", "vmail");
    message(owner, "false", "", "email");
    message(owner, "false", "", "vmail");
    message(owner, "true", "", "rec");
    message(owner, "true", "", "msg");
    int n, sv, nu, su, np, sp;
    mailbox::count_messages(owner.user, n, sv, nu, su, np, sp);
    EXPECT_EQ(std::vector<int>({n, sv, nu, su, np, sp}), std::vector<int>({2, 3, 1, 0, 0, 1}));
    mailbox::send_mwi(owner.user);
    EXPECT_EQ(mwi(owner), "2/3 (1/0)");
    // Without the indicator nothing is stored.
    set_extension_parm(ann.user, extensions_mwi, str("false"));
    message(ann, "true", "", "vmail");
    mailbox::send_mwi(ann.user);
    EXPECT_EQ(mwi(ann), "");
}

// A row whose file is gone is dropped a minute after its recording ended;
// a recording still being made has no file yet and is never dropped.
TEST_F(Messages, VanishedFilesAreDroppedOnlyWhenFinished)
{
    struct row {
        char const* type;
        long long started_ms;
        char const* duration;
        bool stays;
    };
    row const rows[] = {
        {"vmail", 30000, "", true},
        {"vmail", 300000, "", false},
        {"vmail", 300000, "290", true},
        {"com", 600000, "", true},
        {"msg", 600000, "", true},
        {"rec", 300000, "10", false},
    };
    std::vector<int> ids;
    for (row const& r : rows) {
        int const m = message(owner, "true", "", r.type, "recordings/missing.wav");
        ::unlink("recordings/missing.wav");
        messages.set(m, messages_start, ago_ms(r.started_ms), false, false);
        messages.set(m, messages_duration, str(r.duration), true, false);
        ids.push_back(m);
    }
    int n, sv, nu, su, np, sp;
    mailbox::count_messages(owner.user, n, sv, nu, su, np, sp);
    for (size_t i = 0; i < ids.size(); i++)
        EXPECT_EQ(messages.has_row(ids[i]), rows[i].stays) << rows[i].type << " " << rows[i].started_ms;
}

TEST_F(Messages, UnsentRecordingsAreCleanedUp)
{
    int const unsent = message(owner, "true", "", "msg", "recordings/unsent.wav");
    int const kept = message(owner, "true", "", "vmail", "recordings/kept.wav");
    int const others = message(ann, "true", "", "msg", "recordings/others.wav");
    mailbox::cleanup_temp(owner.user);
    audio_serve_requests();
    EXPECT_FALSE(messages.has_row(unsent));
    EXPECT_FALSE(messages_exists("recordings/unsent.wav"));
    EXPECT_TRUE(messages.has_row(kept));
    EXPECT_TRUE(messages.has_row(others));
}

// A forwarded message: an extension gets it, a queue's logged-in agents and
// a hunt group's stages each once, each copy with its own file (0600).
TEST_F(Messages, CopiesToExtensionsQueuesAndHuntGroups)
{
    account const c = extension(d, {"43"});
    account const hunt = make(d, "hunts", {"50"});
    account const queue = make(d, "acds", {"60"});
    account const room = make(d, "conferences", {"70"});
    hunts.set(hunt.row, hunts_st1_ext, str("41"), false, false);
    hunts.set(hunt.row, hunts_st2_ext, str(""), false, false);
    hunts.set(hunt.row, hunts_st3_ext, str("42 43 41 99"), true, false);
    acds.set(queue.row, acd_logged_agents, str("43"), true, false);
    int const source = message(owner, "false", "urgent", "msg", "recordings/source.wav");
    write("recordings/source.wav", messages_wav(std::string(800, 'q')));

    struct row {
        int target;
        char const* number;
        bool named;
        std::vector<int> recipients;
    };
    std::vector<row> const rows = {
        {ann.user, "41", true, {ann.user}},
        {hunt.user, "50", true, {ann.user, ben.user, c.user}},
        {queue.user, "60", true, {c.user}},
        {room.user, "70", false, {}},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.number);
        int const last = messages.size() == 0 ? 0 : *messages.search_list(1, 0, true).begin();
        EXPECT_EQ(copy_a_message(r.target, owner.user, source, str(r.number)), r.named);
        std::vector<int> got;
        for (int m = messages.next(last); m != 0; m = messages.next(m))
            got.push_back(messages.get(m, messages_user).value());
        EXPECT_EQ(got, r.recipients);
    }
    for (int m = messages.first(); m != 0; m = messages.next(m)) {
        if (m == source)
            continue;
        EXPECT_EQ(file_of(m), "recordings/msg" + std::to_string(m) + ".wav");
        EXPECT_EQ(messages_slurp(file_of(m)), messages_slurp("recordings/source.wav"));
        EXPECT_EQ(mode_of(file_of(m)), 0600);
        EXPECT_EQ(s(messages.get(m, messages_type)), "vmail");
        EXPECT_EQ(s(messages.get(m, messages_new)), "true");
        EXPECT_EQ(s(messages.get(m, messages_attribute)), "urgent");
        EXPECT_EQ(s(messages.get(m, messages_duration)), "");
    }
    // Each copy keeps the mark.
    EXPECT_EQ(mwi(ann), "2/0 (2/0)");
    EXPECT_EQ(mwi(c), "2/0 (2/0)");
}

TEST_F(Messages, DurationText)
{
    struct row {
        int seconds;
        char const* text;
    };
    row const rows[] = {{0, "00:00"}, {59, "00:59"}, {61, "01:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {3725, "1:02:05"}};
    for (row const& r : rows)
        EXPECT_EQ(s(get_duration(r.seconds)), r.text) << r.seconds;
}

// The voicemail e-mail by the owner's style, and what the option does to
// the message afterwards.
TEST_F(Messages, VoicemailMailByStyleAndOption)
{
    // The domain's own copy of the template.
    int const page = webpages.add_row(false);
    webpages.set(page, webpage_name, str("email_voicemail.htm"), false, false);
    webpages.set(page, webpage_domain, num(d), false, false);
    webpages.set(page, webpage_content, str("<html><title>Voicemail \xc3\xa4</title></html>"), true, false);
    struct row {
        char const* style;
        char const* option;
        bool mailed;
        char const* type_after; // "" when the row is gone
        char const* new_after;
    };
    row const rows[] = {
        {"attach", "delete", true, "email", "true"},
        {"attach", "keep", true, "vmail", "true"},
        {"plain", "delete", true, "", ""},
        {"plain", "read", true, "vmail", "false"},
        {"none", "read", false, "vmail", "true"},
        {"", "delete", false, "vmail", "true"},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(std::string(r.style) + "/" + r.option);
        messages_mails.clear();
        set_extension_parm(owner.user, extensions_email_vmail, str(r.style));
        set_extension_parm(owner.user, extensions_vmail_option, str(r.option));
        int const m = message(owner, "true", "", "vmail", "recordings/v.wav");
        mailbox::send_vmail(m);
        audio_serve_requests();
        ASSERT_EQ(messages_mails.size(), r.mailed ? 1u : 0u);
        EXPECT_EQ(messages.has_row(m), *r.type_after != 0);
        EXPECT_EQ(messages_exists("recordings/v.wav"), *r.type_after != 0);
        if (*r.type_after) {
            EXPECT_EQ(s(messages.get(m, messages_type)), r.type_after);
            EXPECT_EQ(s(messages.get(m, messages_new)), r.new_after);
        }
        if (!r.mailed)
            continue;
        mail const& e = messages_mails[0];
        EXPECT_EQ(e.account, owner.user);
        EXPECT_EQ(e.subject, "Voicemail \xc3\xa4");
        std::string const html_b64 = s(utils::encode64(str("<html><title>Voicemail &#228;</title></html>"), 18));
        if (std::string(r.style) == "plain") {
            EXPECT_EQ(e.content_type, "text/html;charset=\"utf-8\"");
            EXPECT_EQ(e.encoding, "base64");
            EXPECT_EQ(e.body, html_b64);
            continue;
        }
        ASSERT_EQ(e.content_type.rfind("multipart/mixed;boundary=\"b-", 0), 0u) << e.content_type;
        std::string const boundary = e.content_type.substr(26, 28);
        EXPECT_EQ(e.content_type, "multipart/mixed;boundary=\"" + boundary + "\"");
        EXPECT_EQ(e.encoding, "");
        std::string const expected = "This is a multi-part message in MIME format.\r\n\r\n--" + boundary
            + "\r\nContent-Transfer-Encoding: base64\r\nContent-Type: text/html;charset=\"utf-8\"\r\n\r\n" + html_b64
            + "\r\n\r\n--" + boundary
            + "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment;filename=\"v.wav\"\r\n"
              "Content-Type: audio/wav;name=\"v.wav\"\r\n\r\n"
            + std::to_string(m) + (std::string(r.option) == "delete" ? " true" : " false") + "\r\n--" + boundary
            + "--\r\n";
        EXPECT_EQ(e.body, expected);
        mailbox::delete_message(m);
        audio_serve_requests();
    }
}

// What a finished file completes, by the kind of its row; the application
// server hears of it when one is set.
TEST_F(Messages, FileWrittenByKind)
{
    ctrl_write_setting(ctrl_settings::soap_mailbox_file, str("http://192.0.2.9/files"));
    ctrl_write_setting(ctrl_settings::send_recording, str("true"));
    set_extension_parm(owner.user, extensions_email_vmail, str("attach"));
    int const rec = message(owner, "true", "", "rec", "recordings/r.wav");
    messages.set(rec, messages_start, ago_ms(5000), false, false);
    messages.set(rec, messages_callid, str("r<&>1"), true, false);
    int const msg = message(owner, "true", "", "msg", "recordings/s.wav");
    messages.set(msg, messages_start, ago_ms(7000), true, false);
    int const page = message(owner, "true", "", "page", "recordings/p.wav");
    int const vmail = message(owner, "true", "", "vmail", "recordings/m.wav");
    messages.set(vmail, messages_duration, str("9"), false, false);
    messages.set(vmail, messages_callid, str("v1"), true, false);

    notify_file_written(str("recordings/r.wav"));
    EXPECT_EQ(s(messages.get(rec, messages_new)), "false");
    EXPECT_EQ(s(messages.get(rec, messages_duration)), "5");
    EXPECT_EQ(messages_mails.size(), 1u) << "the recording is mailed";
    notify_file_written(str("recordings/s.wav"));
    EXPECT_EQ(s(messages.get(msg, messages_duration)), "7");
    EXPECT_EQ(s(messages.get(msg, messages_new)), "true");
    notify_file_written(str("recordings/p.wav"));
    EXPECT_EQ(s(messages.get(page, messages_new)), "false");
    notify_file_written(str("recordings/m.wav"));
    EXPECT_EQ(s(messages.get(vmail, messages_duration)), "9");
    EXPECT_EQ(s(messages.get(vmail, messages_new)), "true");
    notify_file_written(str("recordings/nothing.wav"));

    ASSERT_EQ(messages_posts.size(), 3u) << "no notice for a page or an unknown file";
    std::string const start = "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                              "xmlns:sns=\"urn:tolmund\"><env:Body><sns:MailboxFile>";
    std::string const end = "</sns:MailboxFile></env:Body></env:Envelope>\r\n";
    EXPECT_EQ(messages_posts[0].url, "http://192.0.2.9/files");
    EXPECT_EQ(messages_posts[0].headers, "SOAPAction: MailboxFile\r\nContent-Type: text/xml\r\n");
    EXPECT_EQ(messages_posts[0].body,
        start + "<CallID>r&lt;&amp;&gt;1</CallID><File>recordings/r.wav</File><Purpose>mailbox</Purpose>" + end);
    EXPECT_EQ(messages_posts[1].body, start + "<CallID></CallID><File>recordings/s.wav</File><Purpose>mailbox</Purpose>" + end);
    EXPECT_EQ(messages_posts[2].body, start + "<CallID>v1</CallID><File>recordings/m.wav</File><Purpose>mailbox</Purpose>" + end);

    // Without an address nothing is posted, and the rest happens all the same.
    messages_posts.clear();
    ctrl_write_setting(ctrl_settings::soap_mailbox_file, str());
    messages.set(rec, messages_new, str("true"), true, false);
    notify_file_written(str("recordings/r.wav"));
    EXPECT_EQ(s(messages.get(rec, messages_new)), "false");
    EXPECT_TRUE(messages_posts.empty());
    ctrl_write_setting(ctrl_settings::send_recording, str());
}

// A spoken comment goes before the forwarded message's audio. Of another
// codec it cannot be joined and is kept, still named by the row.
TEST_F(Messages, CommentMergedOrKept)
{
    struct row {
        int comment_format;
        bool merged;
    };
    for (row const r : {row {1, true}, row {0x31, false}}) {
        SCOPED_TRACE(r.comment_format);
        int const m = message(owner, "true", "", "vmail", "recordings/fwd.wav");
        write("recordings/fwd.wav", messages_wav("MESSAGE!"));
        std::string const comment = s(get_comment_file(m));
        EXPECT_EQ(comment, "recordings/comment" + std::to_string(m) + ".wav");
        write(comment, messages_wav("COMMENT:", r.comment_format));
        messages.set(m, messages_comment, S(comment), true, false);
        notify_file_written(S(comment));
        audio_serve_requests();
        if (r.merged) {
            EXPECT_EQ(messages_slurp("recordings/fwd.wav").substr(44), "COMMENT:MESSAGE!");
            EXPECT_EQ(mode_of("recordings/fwd.wav"), 0600);
            EXPECT_FALSE(messages_exists(comment));
            EXPECT_EQ(s(messages.get(m, messages_comment)), "");
        } else {
            EXPECT_EQ(messages_slurp("recordings/fwd.wav"), messages_wav("MESSAGE!"));
            EXPECT_EQ(messages_slurp(comment), messages_wav("COMMENT:", r.comment_format));
            EXPECT_EQ(s(messages.get(m, messages_comment)), comment);
        }
        messages.delete_row(m);
    }
}

// A call recording registered for clean-up is announced once, to the
// application server and the administrators; other entries stay.
TEST_F(Messages, RecordedCallIsAnnouncedOnce)
{
    ctrl_write_setting(ctrl_settings::soap_mailbox_file, str("http://192.0.2.9/files"));
    int const w = wipers.add_row(false);
    wipers.set(w, wiper_filename, str("recordings/call.wav"), false, false);
    wipers.set(w, wiper_context, str("record"), false, false);
    wipers.set(w, wiper_info, str("abc@host"), true, false);
    int const other = wipers.add_row(false);
    wipers.set(other, wiper_filename, str("recordings/tmp.wav"), false, false);
    wipers.set(other, wiper_context, str("temp"), true, false);

    notify_file_written(str("recordings/call.wav"));
    notify_file_written(str("recordings/call.wav"));
    notify_file_written(str("recordings/tmp.wav"));
    EXPECT_FALSE(wipers.has_row(w));
    EXPECT_TRUE(wipers.has_row(other));
    ASSERT_EQ(messages_posts.size(), 1u);
    EXPECT_NE(messages_posts[0].body.find("<CallID>abc@host</CallID><File>recordings/call.wav</File><Purpose>record</Purpose>"),
        std::string::npos);
    ASSERT_EQ(admin_mails.size(), 1u);
    EXPECT_EQ(admin_mails[0].subject, "Recording available");
    EXPECT_EQ(admin_mails[0].text,
        "The call with the Call-ID abc@host has been recorded. The file was written to recordings/call.wav.\r\n");

    ctrl_write_setting(ctrl_settings::email_new_recording, str("false"));
    int const again = wipers.add_row(false);
    wipers.set(again, wiper_filename, str("recordings/call2.wav"), false, false);
    wipers.set(again, wiper_context, str("record"), true, false);
    notify_file_written(str("recordings/call2.wav"));
    EXPECT_EQ(admin_mails.size(), 1u);
    EXPECT_EQ(messages_posts.size(), 2u);
    ctrl_write_setting(ctrl_settings::soap_mailbox_file, str());
    ctrl_write_setting(ctrl_settings::email_new_recording, str());
}

} // namespace
