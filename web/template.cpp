// The page template engine: the scanner that copies a template into the
// page and replaces its tags, language items and loop blocks, the tag
// dispatcher with its region tags, and the tables through which higher
// layers add tags and loop types. Runs under ctrl_run_mutex.

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/webpages.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"
#include "web/dict.h"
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

namespace {

// A template taken apart once: the runs of text between its items, and
// each item with what the scan and the tag's own fields give. Pages are
// filled from it many times a second; the texts of its language items are
// kept per language beside it.
struct template_piece {
    enum kind_t : unsigned char { text, tag, lng, loop } kind = text;
    // text: the bytes [from, to) of the template; tag: the byte after the
    // tag's closing brace, and where the text goes on when the tag keeps
    // its attribute (after a comment's end) and when it drops it.
    int from = 0, to = 0, next_dropped = 0;
    int item = 0; // lng: the item's place in compiled_template::items
    str tag_text, header, body; // tag: its text; loop: the header and body
};

// What handle_ssi needs of a tag: its name and fields read once.
struct template_tag {
    enum kind_t : unsigned char { handler, enabled, lang, test } kind = handler;
    bool opening = false, negated = false;
    str name, field1, field2;
    template_tag_handler run = nullptr;
};

struct compiled_template {
    str content, name;
    std::vector<template_piece> pieces;
    std::vector<template_tag> tags; // parallel to the tag pieces, by piece
    std::vector<str> items;         // the items of the lng pieces
    // The items' texts, escaped, per language and dictionary version.
    struct language_texts {
        str language;
        unsigned int generation = 0;
        std::shared_ptr<std::vector<str> const> texts;
    };
    std::vector<language_texts> languages;
};

template_tag read_template_tag(str const& tag)
{
    template_tag t;
    t.name = tag_field(tag, 0);
    if (t.name == "start_enabled" || t.name == "end_enabled") {
        t.kind = template_tag::enabled;
        t.opening = t.name == "start_enabled";
    } else if (t.name == "lang_on" || t.name == "lang_off") {
        t.kind = template_tag::lang;
        t.opening = t.name == "lang_on";
    } else if (t.name == "if" || t.name == "fi" || t.name == "ifn" || t.name == "fin") {
        t.kind = template_tag::test;
        t.opening = t.name == "if" || t.name == "ifn";
        t.negated = t.name == "ifn" || t.name == "fin";
    } else
        t.run = find_template_tag(t.name);
    if (t.kind != template_tag::handler) {
        t.field1 = tag_field(tag, 1);
        t.field2 = tag_field(tag, 2);
    }
    return t;
}

// The scan of the template, item by item, as filter_file fills it; the
// position where a tag ends depends on whether it drops its attribute, so a
// tag piece records both ways on.
std::shared_ptr<compiled_template> compile_template(str const& content, str const& name)
{
    auto c = std::make_shared<compiled_template>();
    c->content = content;
    c->name = name;
    str const& text = c->content;
    unsigned char const* const p = text.bytes();
    int const n = text.length();
    int i = 0;
    auto add_text = [&](int from, int to) {
        if (to <= from)
            return;
        if (!c->pieces.empty() && c->pieces.back().kind == template_piece::text && c->pieces.back().to == from) {
            c->pieces.back().to = to;
            return;
        }
        template_piece t;
        t.from = from;
        t.to = to;
        c->pieces.push_back(std::move(t));
    };
    for (;;) {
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
                add_text(i, before - 4);
            else
                add_text(i, brace);
            int const from = brace + 5 < close ? brace + 5 : close;
            auto comment_end = [&](int next) {
                int after = next;
                while (after < n && p[after] == ' ')
                    after++;
                return starts_with(p, n, after, "-->") ? after + 3 : next;
            };
            template_piece t;
            t.kind = template_piece::tag;
            t.tag_text = tag_text(text, from, close);
            t.from = comment_end(close + 1);
            t.next_dropped = comment_end(close + 1 < n && p[close + 1] == '"' ? close + 2 : close + 1);
            t.item = static_cast<int>(c->tags.size());
            c->tags.push_back(read_template_tag(t.tag_text));
            c->pieces.push_back(std::move(t));
            i = c->pieces.back().from;
            continue;
        }
        if (starts_with(p, n, brace, "{lng")) {
            int const close = find_byte(p, n, brace + 1, '}');
            if (close < 0)
                break;
            add_text(i, brace);
            int const from = brace + 5 < close ? brace + 5 : close;
            template_piece t;
            t.kind = template_piece::lng;
            t.item = static_cast<int>(c->items.size());
            c->items.push_back(tag_text(text, from, close));
            c->pieces.push_back(std::move(t));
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
            add_text(i, brace);
            template_piece t;
            t.kind = template_piece::loop;
            t.header = tag_text(text, brace + 11, close);
            t.body = text.substr(close + 1, end - close - 1);
            c->pieces.push_back(std::move(t));
            i = end_close + 1;
            continue;
        }
        add_text(i, brace + 1);
        i = brace + 1;
    }
    add_text(i, n);
    return c;
}

// The compiled templates by name and length (a loop's body is filled under
// its template's name), each checked against the bytes asked for. Under
// ctrl_run_mutex; a page holds its template while a tag may give the mutex
// up, so an entry replaced meanwhile lives on until the page is done.
std::unordered_map<std::string, std::shared_ptr<compiled_template>, utils::view_hash, std::equal_to<>> template_cache;
// Templates come from the tables too, where administrators put their own:
// the kept ones are bounded in number and bytes, and start afresh when full.
size_t const template_cache_limit = 1024;
long long const template_cache_max_bytes = 16 << 20;
long long template_cache_bytes = 0;
// A template longer than this is scanned each time rather than kept.
int const template_cache_max_length = 1 << 20;

std::shared_ptr<compiled_template> cached_template(str const& content, str const& name)
{
    if (content.length() > template_cache_max_length || name.length() > 256)
        return compile_template(content, name);
    char buffer[272];
    int const length = content.length();
    memcpy(buffer, &length, sizeof length);
    memcpy(buffer + sizeof length, name.bytes(), size_t(name.length()));
    std::string_view const key(buffer, sizeof length + size_t(name.length()));
    auto const i = template_cache.find(key);
    if (i != template_cache.end() && i->second->content == content)
        return i->second;
    auto c = compile_template(content, name);
    if (i != template_cache.end()) {
        i->second = c; // the same length: the bytes kept stay as counted
        return c;
    }
    if (template_cache.size() >= template_cache_limit || template_cache_bytes + length > template_cache_max_bytes) {
        template_cache.clear();
        template_cache_bytes = 0;
    }
    template_cache.emplace(std::string(key), c);
    template_cache_bytes += length;
    return c;
}

// The escaped texts of the template's items in the language, made once per
// language and version of the dictionary.
std::shared_ptr<std::vector<str> const> template_texts(compiled_template& c, str const& language)
{
    unsigned int const generation = lang_dict_generation();
    for (auto& l : c.languages) {
        if (l.language != language)
            continue;
        if (l.generation != generation) {
            l.generation = generation;
            l.texts = nullptr;
        }
        if (!l.texts) {
            auto texts = std::make_shared<std::vector<str>>();
            texts->reserve(c.items.size());
            for (str const& item : c.items)
                texts->push_back(get_field_text(lang_dict3(c.name, item, language)));
            l.texts = std::move(texts);
        }
        return l.texts;
    }
    c.languages.push_back({language, generation, nullptr});
    return template_texts(c, language);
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

// One tag of a page: 0, or 1 when the attribute holding it is to be dropped.
int run_tag(http_request& r, template_tag const& t, str const& tag, str const& file)
{
    int& disable_level = r.disable_level;
    switch (t.kind) {
    case template_tag::enabled:
        region(disable_level, !r.get_profile(t.field1, t.field2), t.opening);
        return 0;
    case template_tag::lang:
        region(disable_level, !r.get_language(t.field1), t.opening);
        return 0;
    case template_tag::test:
        if (r.session_link != sessions.end()) {
            str const* v = find_session_var(r.session_link->second, t.field1);
            bool const equal = (v ? *v : str()) == t.field2;
            region(disable_level, t.negated ? equal : !equal, t.opening);
            return 0;
        }
        break;
    case template_tag::handler:
        break;
    }
    if (disable_level != 0)
        return 0;
    if (r.session_link == sessions.end()) {
        log_msg(log_group::web, 0, str("Need a session"));
        return 0;
    }
    // A tag a higher layer registered after the template was read.
    template_tag_handler const handler = t.run ? t.run : find_template_tag(t.name);
    if (!handler) {
        log_msg(log_group::web, 1, str::sprintf("Unknown SSI command %s", str::arg_str(t.name)));
        return 0;
    }
    return run_with_session(r, [&] { return handler(r, tag, file); });
}

} // namespace

int http_request::handle_ssi(str const& tag, str const& file) { return run_tag(*this, read_template_tag(tag), tag, file); }

void http_request::filter_file(str const& content, str const& name)
{
    std::shared_ptr<compiled_template> const held = cached_template(content, name);
    compiled_template& c = *held;
    if (status != 200 || session_lost)
        return;
    unsigned char const* const p = c.content.bytes();
    // The texts of the items, fetched at the first item and again after a
    // tag, which may have changed the session's language.
    std::shared_ptr<std::vector<str> const> texts;
    bool recheck = true;
    int skip_to = 0; // a tag that dropped its attribute took bytes of the text after it
    for (template_piece const& t : c.pieces) {
        switch (t.kind) {
        case template_piece::text: {
            int const from = t.from > skip_to ? t.from : skip_to;
            if (disable_level == 0 && t.to > from)
                output.append(p + from, t.to - from);
            break;
        }
        case template_piece::lng:
            if (disable_level != 0)
                break;
            if (recheck) {
                texts = template_texts(c, session_language());
                recheck = false;
            }
            output += (*texts)[size_t(t.item)];
            break;
        case template_piece::tag: {
            if (status != 200 || session_lost)
                return;
            recheck = true;
            skip_to = 0;
            if (run_tag(*this, c.tags[size_t(t.item)], t.tag_text, name) == 1) {
                skip_to = t.next_dropped;
                int cut = output.length();
                while (cut > 0 && output[cut - 1] != ' ')
                    cut--;
                output = cut > 0 ? output.leftstr(cut - 1) : str();
            }
            if (status != 200 || session_lost)
                return;
            break;
        }
        case template_piece::loop:
            if (status != 200 || session_lost)
                return;
            recheck = true;
            handle_loop(t.header, t.body, name);
            if (status != 200 || session_lost)
                return;
            break;
        }
    }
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
