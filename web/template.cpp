// The page template engine: the scanner that copies a template into the
// page and replaces its tags, language items and loop blocks, the tag
// dispatcher with its region tags, and the tables through which higher
// layers add tags and loop types. Runs under ctrl_run_mutex.

#include <cstring>

#include "db/webpages.h"
#include "foundation/trace.h"
#include "web/http.h"
#include "web/template_builtin.h"
#include "web/template_tags.h"
#include "web/text_utils.h"

namespace {

struct tag_tables {
    std::map<str, template_tag_handler> tags;
    std::map<str, template_loop_handler> loops;
    tag_tables()
    {
        for (builtin_tag const& t : builtin_tags())
            tags.emplace(str(t.name), t.handler);
        for (builtin_loop const& l : builtin_loops())
            loops.emplace(str(l.type), l.handler);
    }
};

tag_tables& tables()
{
    static tag_tables t;
    return t;
}

bool starts_with(unsigned char const* p, int n, int at, char const* word)
{
    int const k = static_cast<int>(strlen(word));
    return at + k <= n && memcmp(p + at, word, size_t(k)) == 0;
}

int find_byte(unsigned char const* p, int n, int from, unsigned char c)
{
    if (from >= n)
        return -1;
    void const* hit = memchr(p + from, c, size_t(n - from));
    return hit ? static_cast<int>(static_cast<unsigned char const*>(hit) - p) : -1;
}

int find_word(unsigned char const* p, int n, int from, char const* word)
{
    int const k = static_cast<int>(strlen(word));
    for (int i = from; i + k <= n; i++) {
        i = find_byte(p, n, i, static_cast<unsigned char>(word[0]));
        if (i < 0 || i + k > n)
            return -1;
        if (memcmp(p + i, word, size_t(k)) == 0)
            return i;
    }
    return -1;
}

// The text of a tag or item: stripped, and line breaks and tabs inside taken
// as blanks, so that a long tag may be written over several lines.
str tag_text(str const& text, int from, int to)
{
    str t = text.substr(from, to - from).strip(str::lws);
    bool spaced = false;
    for (int i = 0; i < t.length() && !spaced; i++)
        spaced = t[i] == '\t' || t[i] == '\r' || t[i] == '\n';
    if (!spaced)
        return t;
    str out;
    for (int i = 0; i < t.length(); i++) {
        int const c = t[i];
        out += (c == '\t' || c == '\r' || c == '\n') ? ' ' : static_cast<char>(c);
    }
    return out;
}

// Raises or lowers the level: the closing tag of a region repeats the test.
void region(int& level, bool test_failed, bool opening)
{
    if (test_failed)
        level += opening ? 1 : -1;
}

} // namespace

bool register_template_tag(str const& name, template_tag_handler handler)
{
    return handler && tables().tags.emplace(name, handler).second;
}

bool register_template_loop(str const& type, template_loop_handler handler)
{
    return handler && tables().loops.emplace(type, handler).second;
}

template_tag_handler find_template_tag(str const& name)
{
    auto const& t = tables().tags;
    auto const i = t.find(name);
    return i == t.end() ? nullptr : i->second;
}

template_loop_handler find_template_loop(str const& type)
{
    auto const& t = tables().loops;
    auto const i = t.find(type);
    return i == t.end() ? nullptr : i->second;
}

session& tag_session(http_request& r) { return r.session_link->second; }

str& session_var(session& s, str const& name) { return s.vars[name]; }

str const* find_session_var(session const& s, str const& name)
{
    auto const i = s.vars.find(name);
    return i == s.vars.end() ? nullptr : &i->second;
}

int session_number(session const& s, str const& name)
{
    str const* v = find_session_var(s, name);
    return v ? v->value() : 0;
}

void http_request::filter_file(str const& content, str const& name)
{
    // A handle of its own: the bytes stay put while tags change other texts.
    str const text = content;
    unsigned char const* const p = text.bytes();
    int const n = text.length();
    int i = 0;
    auto append = [&](int from, int to) {
        if (disable_level == 0 && to > from)
            output.append(p + from, to - from);
    };
    for (;;) {
        if (status != 200 || session_lost)
            return;
        int const brace = find_byte(p, n, i, '{');
        if (brace < 0)
            break;
        if (starts_with(p, n, brace, "{ssi")) {
            int const close = find_byte(p, n, brace + 1, '}');
            if (close < 0)
                break;
            int before = brace;
            while (before > i && p[before - 1] == ' ')
                before--;
            if (before - 4 >= i && memcmp(p + before - 4, "<!--", 4) == 0)
                append(i, before - 4);
            else
                append(i, brace);
            int const from = brace + 5 < close ? brace + 5 : close;
            int const result = handle_ssi(tag_text(text, from, close), name);
            int next = close + 1;
            if (result == 1) {
                if (next < n && p[next] == '"')
                    next++;
                int cut = output.length();
                while (cut > 0 && output[cut - 1] != ' ')
                    cut--;
                output = cut > 0 ? output.leftstr(cut - 1) : str();
            }
            int after = next;
            while (after < n && p[after] == ' ')
                after++;
            if (starts_with(p, n, after, "-->"))
                next = after + 3;
            i = next;
            continue;
        }
        if (starts_with(p, n, brace, "{lng")) {
            int const close = find_byte(p, n, brace + 1, '}');
            if (close < 0)
                break;
            if (disable_level == 0) {
                append(i, brace);
                int const from = brace + 5 < close ? brace + 5 : close;
                // Dictionary texts are text, wherever the item stands.
                output += get_field_text(lang_dict(name, tag_text(text, from, close)));
            }
            i = close + 1;
            continue;
        }
        if (starts_with(p, n, brace, "{loop start")) {
            int const close = find_byte(p, n, brace + 1, '}');
            if (close < 0)
                break;
            int const end = find_word(p, n, close + 1, "{loop end");
            if (end < 0)
                break;
            int const end_close = find_byte(p, n, end + 1, '}');
            if (end_close < 0)
                break;
            append(i, brace);
            handle_loop(tag_text(text, brace + 11, close), text.substr(close + 1, end - close - 1), name);
            i = end_close + 1;
            continue;
        }
        append(i, brace + 1);
        i = brace + 1;
    }
    append(i, n);
}

// A builder may give ctrl_run_mutex up for a while (the call-record lists
// do between records); another thread may then remove the session, and the
// iterator with it. The session is looked up again by its id afterwards.
template <class F> int run_with_session(http_request& r, F const& f)
{
    str const id = r.session_link->first;
    int const result = f();
    r.session_link = sessions.find(id);
    if (r.session_link == sessions.end()) {
        r.session_lost = true;
        return 0;
    }
    return result;
}

int http_request::handle_ssi(str const& tag, str const& file)
{
    str const name = tag_field(tag, 0);
    if (name == "start_enabled" || name == "end_enabled") {
        region(disable_level, !get_profile(tag_field(tag, 1), tag_field(tag, 2)), name == "start_enabled");
        return 0;
    }
    if (name == "lang_on" || name == "lang_off") {
        region(disable_level, !get_language(tag_field(tag, 1)), name == "lang_on");
        return 0;
    }
    bool const has_session = session_link != sessions.end();
    if (has_session && (name == "if" || name == "fi" || name == "ifn" || name == "fin")) {
        str const* v = find_session_var(session_link->second, tag_field(tag, 1));
        bool const equal = (v ? *v : str()) == tag_field(tag, 2);
        bool const negated = name == "ifn" || name == "fin";
        region(disable_level, negated ? equal : !equal, name == "if" || name == "ifn");
        return 0;
    }
    if (disable_level != 0)
        return 0;
    if (!has_session) {
        log_msg(log_group::web, 0, str("Need a session"));
        return 0;
    }
    template_tag_handler const handler = find_template_tag(name);
    if (!handler) {
        log_msg(log_group::web, 1, str::sprintf("Unknown SSI command %s", str::arg_str(name)));
        return 0;
    }
    return run_with_session(*this, [&] { return handler(*this, tag, file); });
}

void http_request::handle_loop(str const& header, str const& body, str const& file)
{
    if (session_link == sessions.end())
        return;
    str const type = tag_field(header, 0);
    template_loop_handler const handler = find_template_loop(type);
    if (!handler) {
        log_msg(log_group::web, 3, str::sprintf("Unknown loop type %s", str::arg_str(type)));
        return;
    }
    run_with_session(*this, [&] {
        handler(*this, header, body, file);
        return 0;
    });
}

// The tags of the engine itself: li and file.

int tag_li(http_request& r, str const& tag, str const& file)
{
    r.output += get_field_text(r.lang_dict(file, tag_field(tag, 1)));
    return 0;
}

int tag_file(http_request& r, str const& tag, str const&)
{
    str const name = tag_field(tag, 1);
    if (r.template_depth >= template_max_depth) {
        // A file that includes itself, directly or through others, would
        // fill the page without end.
        log_msg(log_group::web, 1,
            str::sprintf("Template file %s is nested %d deep, not included (does it include itself?)",
                str::arg_str(name), str::arg_int(template_max_depth)));
        return 0;
    }
    str stamp;
    str const content = web_pages::get_file(name, stamp, 0, 0);
    if (content.empty())
        return 0;
    r.template_depth++;
    r.filter_file(content, name);
    r.template_depth--;
    return 0;
}
