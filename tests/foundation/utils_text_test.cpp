#include "foundation/utils.h"
#include "foundation/trace.h"

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_text.h"

using test_text::make;
using test_text::text;
using test_text::visible;

namespace {

std::vector<std::string> texts(std::list<str> const& l)
{
    std::vector<std::string> r;
    for (str const& s : l)
        r.push_back(text(s));
    return r;
}

std::vector<std::string> texts(std::set<str> const& l)
{
    std::vector<std::string> r;
    for (str const& s : l)
        r.push_back(text(s));
    return r;
}

TEST(UtilsTextList, split)
{
    struct row {
        std::string in;
        char sep;
        std::vector<std::string> list, set;
    };
    row const rows[] = {
        {",a,,b,", ',', {"a", "b"}, {"a", "b"}},
        {" a b", ',', {" a b"}, {" a b"}},
        {"b a b", ' ', {"b", "a", "b"}, {"a", "b"}},
        {"", ',', {}, {}},
        {",,,", ',', {}, {}},
        {"abc", ',', {"abc"}, {"abc"}},
        {"x; y ;z", ';', {"x", " y ", "z"}, {" y ", "x", "z"}},
        {"a&b=1&&c", '&', {"a", "b=1", "c"}, {"a", "b=1", "c"}},
        {std::string("a\0b", 3), '\0', {"a", "b"}, {"a", "b"}},
    };
    for (auto const& r : rows) {
        EXPECT_EQ(texts(utils::split_list(make(r.in), r.sep)), r.list) << "'" << r.in << "'";
        EXPECT_EQ(texts(utils::split_set(make(r.in), r.sep)), r.set) << "'" << r.in << "'";
    }
}

TEST(UtilsTextList, join)
{
    struct row {
        std::vector<std::string> words;
        std::string want;
    };
    row const rows[] = {
        {{"a", "", "b"}, "a  b"},
        {{"", "a"}, "a"},
        {{"", "", "a"}, "a"},
        {{"a", ""}, "a "},
        {{"", ""}, ""},
        {{}, ""},
        {{"one"}, "one"},
        {{"one", "two", "three"}, "one two three"},
    };
    for (auto const& r : rows) {
        std::list<str> l;
        for (auto const& w : r.words)
            l.push_back(make(w));
        EXPECT_EQ(text(utils::create_list(l)), r.want);
    }

    std::set<str> s {make("b"), make("a"), make("c"), make("a")};
    EXPECT_EQ(text(utils::create_set(s)), "a b c");
    EXPECT_EQ(text(utils::create_set(std::set<str>())), "");
    // The empty word sorts first and leaves no blank.
    EXPECT_EQ(text(utils::create_set(std::set<str> {make(""), make("x"), make("B")})), "B x");
    EXPECT_EQ(text(utils::create_set(utils::split_set(make("b a b"), ' '))), "a b");
}

TEST(UtilsTextMessage, header_and_body)
{
    struct row {
        std::string in;
        int ws, body_pos;
        std::string header, body;
    };
    row const rows[] = {
        {"A: 1\r\n\r\nx", 0, 8, "A: 1\r\n\r\n", "x"},
        {"A: 1", 0, 0, "", ""},
        {"", 0, 0, "", ""},
        {"\r\n\r\nA: 1\r\n\r\nx", 4, 12, "A: 1\r\n\r\n", "x"},
        {"A: 1\r\n\nx", 0, 7, "A: 1\r\n\n", "x"},
        {"A: 1\r\rx", 0, 6, "A: 1\r\r", "x"},
        {"A: 1\n\nx", 0, 6, "A: 1\n\n", "x"},
        {"A: 1\r\n\r\n", 0, 8, "A: 1\r\n\r\n", ""},
        {"A\n\r\n", 0, 0, "", ""},
        {"A: 1\r\n\r", 0, 0, "", ""},
        {std::string("\0 \tA\r\rB", 7), 3, 6, "A\r\r", "B"},
        {" \t\r\n", 4, 0, "", ""},
        {"A\r\nB: 2\r\n\r\nbody\r\n\r\nmore", 0, 11, "A\r\nB: 2\r\n\r\n", "body\r\n\r\nmore"},
    };
    for (auto const& r : rows) {
        str in = make(r.in);
        EXPECT_EQ(utils::get_leading_whitespace(in), r.ws) << visible(r.in);
        EXPECT_EQ(utils::get_body_pos(in), r.body_pos) << visible(r.in);
        EXPECT_EQ(text(utils::get_header(in)), r.header) << visible(r.in);
        EXPECT_EQ(text(utils::get_body(in)), r.body) << visible(r.in);
    }
}

using state = utils::packet_state;

char const* name(state s)
{
    return s == state::complete ? "complete" : s == state::incomplete ? "incomplete" : "broken";
}

TEST(UtilsTextFraming, single_buffers)
{
    std::string const h = "INVITE sip:a@b SIP/2.0\r\nVia: x\r\n";
    struct row {
        std::string in;
        bool stream;
        state want_state;
        std::string want;
    };
    row const rows[] = {
        {h + "Content-Length: 5\r\n\r\nabc", true, state::incomplete, ""},
        {h + "Content-Length: 5\r\n\r\nabcde", true, state::complete, h + "Content-Length: 5\r\n\r\nabcde"},
        {h + "Content-Length: 5\r\n\r\nabcdefg", true, state::complete, h + "Content-Length: 5\r\n\r\nabcde"},
        {h + "\r\nabc", true, state::complete, h + "\r\n"},
        {h + "\r\nabc", false, state::complete, h + "\r\nabc"},
        {h + "Content-Length: 0\r\n\r\nabc", false, state::complete, h + "Content-Length: 0\r\n\r\n"},
        {h + "l: 3\r\n\r\nabcd", true, state::complete, h + "l: 3\r\n\r\nabc"},
        {h + "L:3\r\n\r\nabcd", true, state::complete, h + "L:3\r\n\r\nabc"},
        {h + "content-length : 3\r\n\r\nabcd", true, state::complete, h + "content-length : 3\r\n\r\nabc"},
        {h + "Content-Length:  007 \r\n\r\n1234567", true, state::complete, h + "Content-Length:  007 \r\n\r\n1234567"},
        {h + "Content-Length:\r\n 2\r\n\r\nabc", true, state::complete, h + "Content-Length:\r\n 2\r\n\r\nab"},
        {h + "Content-Length: 2\r\nl: 2\r\n\r\nabc", true, state::complete, h + "Content-Length: 2\r\nl: 2\r\n\r\nab"},
        {"A: 1\n\nxy", true, state::complete, "A: 1\n\n"},
        {"A: 1\nl: 2\n\nxyz", true, state::complete, "A: 1\nl: 2\n\nxy"},
        {"A: 1\rl: 2\r\rxyz", true, state::complete, "A: 1\rl: 2\r\rxy"},
        // only this message's header counts: not its body, not the next one
        {"A: 1\r\n\r\nContent-Length: 5\r\n\r\nxxxxx", true, state::complete, "A: 1\r\n\r\n"},
        {"M1\r\n\r\nM2\r\nContent-Length: 2\r\n\r\nab", true, state::complete, "M1\r\n\r\n"},
        {"X-Content-Length: 4\r\nContent-Lengthy: 4\r\n\r\nabcd", true, state::complete,
            "X-Content-Length: 4\r\nContent-Lengthy: 4\r\n\r\n"},
        // keep-alive line ends before a message are skipped, alone they wait
        {"\r\n\r\nOPTIONS x\r\n\r\n", true, state::complete, "OPTIONS x\r\n\r\n"},
        {"\r\n\r\n", true, state::incomplete, ""},
        {"", true, state::incomplete, ""},
        {"OPTIONS x\r\nContent-Length: 2\r\n", true, state::incomplete, ""},
        // lengths that are not plain decimal, or too big, break the stream
        {h + "Content-Length: -5\r\n\r\nabcde", true, state::broken, ""},
        {h + "Content-Length: +5\r\n\r\nabcde", true, state::broken, ""},
        {h + "Content-Length: 5x\r\n\r\nabcde", true, state::broken, ""},
        {h + "Content-Length: 0x10\r\n\r\nabcde", true, state::broken, ""},
        {h + "Content-Length: 5 5\r\n\r\nabcde", true, state::broken, ""},
        {h + "Content-Length: 1.5\r\n\r\nabcde", true, state::broken, ""},
        {h + "Content-Length:\r\n\r\nabcde", true, state::broken, ""},
        {h + "Content-Length\r\n\r\nabcde", true, state::broken, ""},
        {h + "Content-Length: 99999999999999999999999\r\n\r\nabcde", true, state::broken, ""},
        {h + "Content-Length: 4294967301\r\n\r\nabcde", true, state::broken, ""},
        {h + "Content-Length: 16777216\r\n\r\nabcde", true, state::broken, ""},
        {h + "Content-Length: 5\r\nl: 6\r\n\r\nabcdef", true, state::broken, ""},
        {h + "Content-Length: 5\r\nContent-Length: x\r\n\r\nabcdef", true, state::broken, ""},
    };
    for (auto const& r : rows) {
        str buffer = make(r.in);
        state s = state::broken;
        str got = utils::get_first_packet(buffer, r.stream, s, utils::max_packet_length);
        EXPECT_EQ(name(s), std::string(name(r.want_state))) << visible(r.in);
        EXPECT_EQ(text(got), r.want) << visible(r.in);
        EXPECT_EQ(text(utils::get_first_packet(buffer, r.stream)), r.want) << visible(r.in);
        EXPECT_EQ(text(buffer), r.in); // untouched
    }
}

TEST(UtilsTextFraming, limit)
{
    // 20 bytes of header and 10 of body: 30 in all.
    std::string const m = "A: 1\r\nl: 10\r\nB:2\r\n\r\n0123456789";
    ASSERT_EQ(m.size(), 30u);
    struct row {
        std::string in;
        int limit;
        state want;
    };
    row const rows[] = {
        {m, 30, state::complete},
        {m, 29, state::broken},
        {m.substr(0, 25), 30, state::incomplete},
        {m.substr(0, 25), 29, state::broken},
        // no end of header yet: wait up to the limit, then give up
        {std::string(40, 'x'), 40, state::incomplete},
        {std::string(41, 'x'), 40, state::broken},
        {"\r\n\r\n" + std::string(40, 'x'), 40, state::incomplete},
        // the limit does not count the skipped keep-alive bytes
        {"\r\n\r\n\r\n" + m, 30, state::complete},
    };
    for (auto const& r : rows) {
        state s = state::complete;
        str got = utils::get_first_packet(make(r.in), true, s, r.limit);
        EXPECT_EQ(name(s), std::string(name(r.want))) << visible(r.in) << " limit " << r.limit;
        EXPECT_EQ(got.empty(), r.want != state::complete);
    }
}

TEST(UtilsTextFraming, split_at_every_byte)
{
    std::string const first = "INVITE sip:a@b SIP/2.0\r\nCall-ID: 1\r\nContent-Length: 12\r\n\r\nv=0\r\n\r\no=x\r\n";
    std::string const second = "BYE sip:a@b SIP/2.0\r\nl: 3\r\n\r\nxyz";
    for (std::string prefix : {"", "\r\n\r\n"}) {
        std::string const whole = prefix + first;
        for (size_t k = 0; k <= whole.size(); ++k) {
            state s = state::broken;
            str got = utils::get_first_packet(make(whole.substr(0, k)), true, s, utils::max_packet_length);
            if (k < whole.size()) {
                EXPECT_EQ(name(s), std::string("incomplete")) << "cut at " << k;
                EXPECT_TRUE(got.empty()) << "cut at " << k;
            } else {
                EXPECT_EQ(name(s), std::string("complete"));
                EXPECT_EQ(text(got), first);
            }
        }
        // However much of the next message has arrived, the first is the same.
        for (size_t j = 0; j <= second.size(); ++j) {
            state s = state::broken;
            str got = utils::get_first_packet(make(whole + second.substr(0, j)), true, s, utils::max_packet_length);
            EXPECT_EQ(name(s), std::string("complete")) << "with " << j << " bytes of the next";
            EXPECT_EQ(text(got), first) << "with " << j << " bytes of the next";
        }
    }
}

// The scanner, fed a stream in pieces of every size, gives what
// get_first_packet gives on the whole buffer after each piece, and whole
// messages are cut in order.
TEST(UtilsTextFraming, scanner_agrees_with_a_whole_scan)
{
    std::string const h = "INVITE sip:a@b SIP/2.0\r\nVia: x\r\n";
    std::string const streams[] = {
        h + "Content-Length: 5\r\n\r\nabcde" + "BYE x\r\nl: 3\r\n\r\nxyz" + "OPTIONS x\r\n\r\n",
        "\r\n\r\n\r\n" + h + "\r\n" + "\n\nA: 1\n\nB: 2\r\rC",
        "A: 1\rl: 2\r\rxyzD: 1\r\nContent-Length: 1\r\n\r\n",
        h + "Content-Length: 5x\r\n\r\nabcde",                      // broken
        std::string(60, 'x'),                                         // no header end within the limit
        "\r\n\r\n" + std::string(50, 'y') + "\r\n\r\n",
    };
    int const limit = 64;
    for (std::string const& whole : streams) {
        for (size_t piece = 1; piece <= 7; piece++) {
            SCOPED_TRACE(::testing::Message() << visible(whole) << " in pieces of " << piece);
            utils::packet_scanner scan;
            str buffer;
            std::vector<std::string> got, want;
            bool stopped = false;
            for (size_t at = 0; at < whole.size() && !stopped; at += piece) {
                buffer += make(whole.substr(at, piece));
                for (;;) {
                    state ws = state::broken, ss = state::broken;
                    str const expected = utils::get_first_packet(buffer, true, ws, limit);
                    str const m = scan.first_packet(buffer, ss, limit);
                    ASSERT_EQ(name(ss), std::string(name(ws))) << "after " << at + piece << " bytes";
                    ASSERT_EQ(text(m), text(expected));
                    if (ss == state::broken)
                        stopped = true;
                    if (ss != state::complete)
                        break;
                    got.push_back(text(m));
                    buffer = buffer.substr(utils::get_leading_whitespace(buffer) + m.length());
                    scan.consumed();
                }
            }
            // The same messages as cutting the whole stream at once.
            str rest = make(whole);
            for (;;) {
                state ws = state::broken;
                str const m = utils::get_first_packet(rest, true, ws, limit);
                if (ws != state::complete)
                    break;
                want.push_back(text(m));
                rest = rest.substr(utils::get_leading_whitespace(rest) + m.length());
            }
            EXPECT_EQ(got, want);
        }
    }
}

// Whether a header has begun and not ended, for the deadline of its end.
TEST(UtilsTextFraming, scanner_tells_a_pending_header)
{
    utils::packet_scanner scan;
    str buffer;
    state s = state::broken;
    EXPECT_FALSE(scan.header_pending());
    for (char const* piece : {"\r\n", "GET / HTTP/1.1\r\n", "Host: x\r\nContent-Length: 2\r\n\r\n", "a", "b"}) {
        buffer += str(piece);
        scan.first_packet(buffer, s, 1000);
    }
    EXPECT_EQ(name(s), std::string("complete"));
    EXPECT_FALSE(scan.header_pending());
    struct row {
        char const* buffer;
        bool pending;
    } const rows[] = {
        {"", false},
        {"\r\n\r\n", false},
        {"GET", true},
        {"GET / HTTP/1.1\r\nHost: x\r\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", false}, // the body is on its way
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.buffer);
        utils::packet_scanner fresh;
        fresh.first_packet(str(r.buffer), s, 1000);
        EXPECT_EQ(fresh.header_pending(), r.pending);
    }
}

TEST(UtilsTextFraming, merged_messages)
{
    // The second message has no body; the body of the third looks like a
    // header and holds an empty line of its own.
    std::string const m1 = "MESSAGE sip:a SIP/2.0\r\nContent-Length: 4\r\n\r\nhi!\n";
    std::string const m2 = "OPTIONS sip:a SIP/2.0\r\nVia: x\r\n\r\n";
    std::string const body3 = "Content-Length: 99\r\n\r\nxy";
    std::string const m3 = "INFO sip:a SIP/2.0\r\nl: " + std::to_string(body3.size()) + "\r\n\r\n" + body3;
    struct row {
        std::string buffer;
        std::vector<std::string> messages;
        std::string left;
    };
    row const rows[] = {
        {m1 + m2, {m1, m2}, ""},
        {m1 + "\r\n\r\n" + m2 + m3, {m1, m2, m3}, ""},
        {m3 + m1 + m2.substr(0, 10), {m3, m1}, m2.substr(0, 10)},
        {m2 + m2 + "\r\n", {m2, m2}, "\r\n"},
    };
    for (auto const& r : rows) {
        str buffer = make(r.buffer);
        std::vector<std::string> got;
        for (int guard = 0; guard < 10; ++guard) {
            state s = state::broken;
            str m = utils::get_first_packet(buffer, true, s, utils::max_packet_length);
            if (s != state::complete) {
                EXPECT_EQ(name(s), std::string("incomplete"));
                break;
            }
            got.push_back(text(m));
            buffer = buffer.substr(utils::get_leading_whitespace(buffer) + m.length());
        }
        EXPECT_EQ(got, r.messages) << visible(r.buffer);
        EXPECT_EQ(text(buffer), r.left) << visible(r.buffer);
    }
}

TEST(UtilsTextXml, element_content)
{
    struct row {
        std::string in, tag, want;
    };
    row const rows[] = {
        {"<html><head><TITLE>Hello World</TITLE></head></html>", "title", "Hello World"},
        {"<Title lang=\"en\">Hi</tItLe>", "title", "Hi"},
        {"<titles>X</title>", "title", "X"},
        {"<title>no end", "title", ""},
        {"no start</title>", "title", ""},
        {"</title><title>abc", "title", "abc"},
        {"<title</title>", "title", ""},
        {"<HTML>\n<Body>x</Body></html>", "html", "\n<Body>x</Body>"},
        {"<a><a>x</a></a>", "a", "<a>x"},
        {"<b>x</b>", "a", ""},
        {"", "title", ""},
        {"<title>A</title><title>B</title>", "title", "A"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(text(utils::get_xml_content(make(r.in), make(r.tag))), r.want) << r.in;
}

TEST(UtilsTextWrap, line_wrap)
{
    std::string const long_word(100, 'w');
    struct row {
        std::string in;
        int n;
        std::string want;
    };
    row const rows[] = {
        {"", 72, ""},
        {"hello", 72, "hello\r\n"},
        {"a\n\nb", 72, "a\r\n\r\nb\r\n"},
        {"a b\r\nc", 72, "a b\r\nc\r\n"},
        {"   ", 72, "\r\n"},
        {"one two three", 7, "one two\r\nthree\r\n"},
        {"one  two", 4, "one\r\ntwo\r\n"},
        {" indented words here", 10, " indented\r\n words\r\n here\r\n"},
        {"ab verylongword cd", 6, "ab\r\nverylongword\r\ncd\r\n"},
        {"aaa\t bbb", 4, "aaa\r\nbbb\r\n"},
        {"  - alpha beta gamma delta epsilon", 20, "  - alpha beta gamma\r\n    delta epsilon\r\n"},
        {"o item one two", 8, "o item\r\n  one\r\n  two\r\n"},
        {"-x y z", 3, "-x\r\ny z\r\n"},
        {long_word, 72, long_word + "\r\n"},
        {"x " + long_word + " y", 72, "x\r\n" + long_word + "\r\ny\r\n"},
        // an indent as wide as the line still ends, one word per line
        {"      a b", 4, "      a\r\n      b\r\n"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(visible(text(utils::line_wrap(make(r.in), r.n))), visible(r.want)) << visible(r.in);
}

TEST(UtilsTextWrap, unbreakable_line_is_logged)
{
    log_up = true;
    level = 9;
    log_enabled[0] = true;
    std::string const word(80, 'q');
    EXPECT_EQ(text(utils::line_wrap(make("to " + word + " end"), 72)), "to\r\n" + word + "\r\nend\r\n");
    log_mutex.lock();
    ASSERT_FALSE(log_entries.empty());
    log_entry last = log_entries.back();
    log_mutex.unlock();
    EXPECT_EQ(last.level, 9);
    EXPECT_EQ(text(last.text), "Warning: Line break for " + word + " end was not possible");
    log_up = false;
    level = 0;
}

TEST(UtilsTextWrap, paragraph_fits_width)
{
    std::string para;
    for (int i = 0; i < 60; ++i)
        para += (i % 7 == 0 ? "extraordinarily " : "word ");
    para += "\n  - bullet point with enough words to need a second line at seventy-two columns wide";
    std::string out = text(utils::line_wrap(make(para), 72));
    size_t start = 0;
    int lines = 0;
    while (start < out.size()) {
        size_t e = out.find("\r\n", start);
        ASSERT_NE(e, std::string::npos);
        EXPECT_LE(e - start, 72u) << out.substr(start, e - start);
        EXPECT_NE(out[e - 1], ' ');
        start = e + 2;
        ++lines;
    }
    EXPECT_GT(lines, 5);
    EXPECT_NE(
        out.find("  - bullet point with enough words to need a second line at seventy-two\r\n    columns wide\r\n"),
        std::string::npos)
        << visible(out);
}

TEST(UtilsTextWrap, line_indent)
{
    std::string const b59(59, 'b'), b60(60, 'b');
    struct row {
        std::string in;
        int n;
        std::string want;
    };
    row const rows[] = {
        {"", 60, ""},
        {b59, 60, b59},
        {b60, 60, b60 + "\r\n  "},
        {"aaaa bbbb cccc", 10, "aaaa bbbb\r\n  cccc"},
        {"abc defgh", 9, "abc\r\n  defgh"},
        {"a bbbbbbbbbb", 5, "a bbb\r\n  bbb\r\n  bbb\r\n  b"},
        {"ab cd ef gh", 2, "ab cd ef gh"},
        {"ab cd ef gh", 0, "ab cd ef gh"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(visible(text(utils::line_indent(make(r.in), r.n))), visible(r.want)) << r.in << " n " << r.n;

    // A long calendar line: no piece longer than 60, every continuation
    // begins with a blank.
    std::string line = "DESCRIPTION:";
    for (int i = 0; i < 40; ++i)
        line += i % 5 == 0 ? "x-very-long-token-without-any-blank-inside-it-at-all-here " : "word ";
    std::string out = text(utils::line_indent(make(line), 60));
    size_t start = 0;
    bool first = true;
    for (;;) {
        size_t e = out.find("\r\n", start);
        size_t piece = (e == std::string::npos ? out.size() : e) - start;
        EXPECT_LE(piece, 60u);
        if (!first) {
            EXPECT_EQ(out[start], ' ');
        }
        first = false;
        if (e == std::string::npos)
            break;
        start = e + 2;
    }
}

TEST(UtilsTextPath, get_dirname)
{
    struct row {
        std::string in, want;
    };
    row const rows[] = {
        {"a/b/", "a/b"},
        {"a/b", "a/b"},
        {"", ""},
        {"/", ""},
        {"a\\", "a"},
        {"a//", "a/"},
        {"dir\\sub\\", "dir\\sub"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(text(utils::get_dirname(make(r.in))), r.want) << r.in;
}

TEST(UtilsTextMalformed, random_streams_keep_the_invariants)
{
    std::mt19937 gen(77);
    // "(NUL)" stands for a zero byte.
    char const* const pieces[] = {"\r", "\n", "\r\n", " ", "\t", "(NUL)",
        "Content-Length:", "l:", "content-length: ", "5", "12", "-", "x", ":", "<", ">", "</title>", "<title", "0",
        "99999999999", "o ", "- "};
    std::string const nul(1, '\0');
    for (int round = 0; round < 20000; ++round) {
        std::string in;
        int parts = int(gen() % 24);
        for (int i = 0; i < parts; ++i) {
            size_t k = gen() % (sizeof pieces / sizeof pieces[0]);
            in += k == 5 ? nul : std::string(pieces[k]);
        }
        str buffer = make(in);
        int ws = utils::get_leading_whitespace(buffer);
        int limit = 1 + int(gen() % 64);
        state s = state::complete;
        str m = utils::get_first_packet(buffer, gen() & 1, s, limit);
        if (s == state::complete) {
            ASSERT_LE(m.length(), limit) << visible(in);
            ASSERT_EQ(text(m), in.substr(size_t(ws), size_t(m.length()))) << visible(in);
            // A header, so it cannot be empty.
            EXPECT_GT(m.length(), 0) << visible(in);
        } else {
            EXPECT_TRUE(m.empty()) << visible(in);
        }
        int body = utils::get_body_pos(buffer);
        ASSERT_TRUE(body == 0 || (body > ws && body <= buffer.length())) << visible(in);
        EXPECT_EQ(text(utils::get_header(buffer)) + text(utils::get_body(buffer)), body ? in.substr(size_t(ws)) : "");

        std::string content = text(utils::get_xml_content(buffer, make("title")));
        EXPECT_NE(in.find(content), std::string::npos);

        int n = int(gen() % 12);
        std::string wrapped = text(utils::line_wrap(buffer, n));
        EXPECT_TRUE(wrapped.empty() || wrapped.compare(wrapped.size() - 2, 2, "\r\n") == 0) << visible(in);
        std::string folded = text(utils::line_indent(buffer, n));
        EXPECT_GE(folded.size(), in.size());
    }
}

// The CSV of the texts the web pages edit: lines end at an LF outside
// quotes; a quoted cell doubles its quotes and ends at the first single one.
TEST(UtilsTextCsv, lines_and_cells)
{
    struct row {
        char const* text;
        std::vector<std::string> cells; // of the first line
        char const* rest;
    } const rows[] = {
        {"a;b;c\nnext", {"a", "b", "c"}, "next"},
        {"a;b\r\n", {"a", "b"}, ""},
        {"\r\na;b\r\n", {""}, "a;b\r\n"}, // an empty first line
        {"\"x;y\";\"say \"\"hi\"\"\";z", {"x;y", "say \"hi\"", "z"}, ""},
        {"\"two\nlines\";b\nrest\n", {"two\nlines", "b"}, "rest\n"},
        {"\"closed\"junk;b", {"closed", "b"}, ""},
        {"\"never closed;b", {"never closed;b"}, ""},
        {";;", {"", "", ""}, ""},
        {"", {""}, ""},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(visible(r.text));
        str all(r.text);
        str line = utils::get_csv_line(all, ';');
        EXPECT_EQ(text(all), r.rest);
        std::vector<std::string> got;
        for (size_t k = 0; k < r.cells.size(); k++)
            got.push_back(text(utils::get_csv_cell(line, ';')));
        EXPECT_EQ(got, r.cells);
        EXPECT_EQ(text(line), "");
    }
}

TEST(UtilsTextCsv, values_and_javascript)
{
    struct row {
        char const* value;
        char const* csv;
    } const rows[] = {
        {"plain", "plain"},
        {"", ""},
        {"a;b", "\"a;b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"cr\rlf\n", "\"cr\rlf\n\""},
        {"comma,is,fine", "comma,is,fine"},
    };
    for (row const& r : rows)
        EXPECT_EQ(text(utils::get_csv_value(str(r.value), ';')), r.csv) << visible(r.value);
    EXPECT_EQ(text(utils::get_javascript(str("it's a \\ path\r\nline"))), "it\\'s a \\\\ path\\nline");
}

}
