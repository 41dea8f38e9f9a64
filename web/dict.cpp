#include "web/dict.h"

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/config.h"
#include "db/webpages.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"
#include "web/http.h"
#include "web/text_utils.h"


namespace {

std::unordered_map<unsigned int, str> language_dictionary;

struct name_maps {
    std::map<str, unsigned int> filenames, tags, langs;
};
name_maps& maps()
{
    static name_maps m;
    return m;
}

// The answers of lang_dict3 by file, item and language as asked: the pages
// ask for the same few hundred texts over and over, and each answer costs
// lower-cased copies, three name lookups and up to six tries. Emptied
// whenever the dictionary changes; a full memo starts afresh, so that names
// from edited templates cannot grow it without end.
std::unordered_map<std::string, str, utils::view_hash, std::equal_to<>> lang_memo;
size_t const lang_memo_limit = 16384;
// Bumped with every change, for the caches of texts that pages keep.
unsigned int lang_generation = 1;

void lang_changed()
{
    lang_memo.clear();
    lang_generation++;
}

// The memo's key: each name with its length before it, so that no name can
// run into the next. False when the names do not fit the buffer.
bool lang_memo_key(char (&buffer)[512], str const& file, str const& item, str const& language, std::string_view& key)
{
    size_t at = 0;
    for (str const* part : {&file, &item, &language}) {
        size_t const n = size_t(part->length());
        if (at + 4 + n > sizeof buffer)
            return false;
        uint32_t const length = uint32_t(n);
        memcpy(buffer + at, &length, 4);
        if (n)
            memcpy(buffer + at + 4, part->bytes(), n);
        at += 4 + n;
    }
    key = std::string_view(buffer, at);
    return true;
}

// Field widths of the packed index: 6 bits language, 14 item, 12 file.
unsigned int const max_langs = 63, max_items = 16383, max_files = 4095;

unsigned int get_a_lang_index(std::map<str, unsigned int>& map, str const& name, bool lookup_only, unsigned int limit)
{
    auto const i = map.find(name);
    if (i != map.end())
        return i->second;
    // A name beyond the field's width would alias another: it stays unknown.
    if (lookup_only || map.size() >= limit)
        return 0;
    unsigned int const n = static_cast<unsigned int>(map.size()) + 1;
    map.emplace(name, n);
    return n;
}

// The stored text; found false when there is none. "{}" gives empty.
str find_text(str const& file, str const& item, str const& language, bool& found)
{
    found = false;
    unsigned int const index = get_lang_index(file, item, language, true);
    if (index == 0)
        return str();
    auto const i = language_dictionary.find(index);
    if (i == language_dictionary.end())
        return str();
    found = true;
    return i->second == lang_empty_str ? str() : i->second;
}

} // namespace

unsigned int get_lang_index(str const& file, str const& item, str const& language, bool lookup_only)
{
    name_maps& m = maps();
    unsigned int const f = get_a_lang_index(m.filenames, file.tolower(), lookup_only, max_files);
    if (f == 0)
        return 0;
    unsigned int const t = get_a_lang_index(m.tags, item.tolower(), lookup_only, max_items);
    if (t == 0)
        return 0;
    unsigned int const l = get_a_lang_index(m.langs, language.tolower(), lookup_only, max_langs);
    if (l == 0)
        return 0;
    return l + (t << 6) + (f << 20);
}

str lang_dict4(str const& file, str const& item, str const& language)
{
    bool found;
    return find_text(file, item, language.empty() ? lang_en : language, found);
}

namespace {

str lang_dict_lookup(str const& file, str const& item, str const& language)
{
    bool found;
    str text = find_text(file, item, language, found);
    if (found)
        return text;
    str const other_file = item.get_field(0, '#'), other_item = item.get_field(1, '#');
    if (!other_item.empty()) {
        text = find_text(other_file, other_item, language, found);
        if (found)
            return text;
    }
    text = find_text(str(), item, language, found);
    if (found)
        return text;
    text = find_text(file, item, lang_en, found);
    if (found)
        return text;
    text = find_text(str(), item, lang_en, found);
    if (found)
        return text;
    if (!other_item.empty()) {
        text = find_text(other_file, other_item, lang_en, found);
        if (found)
            return text;
    }
    log_msg(log_group::web, 5,
        str::sprintf(
            "Dictionary: Item %s %s %s not found", str::arg_str(file), str::arg_str(item), str::arg_str(language)));
    return str();
}

} // namespace

str lang_dict3(str const& file, str const& item, str const& language)
{
    char buffer[512];
    std::string_view key;
    if (!lang_memo_key(buffer, file, item, language, key))
        return lang_dict_lookup(file, item, language);
    auto const i = lang_memo.find(key);
    if (i != lang_memo.end())
        return i->second;
    str const text = lang_dict_lookup(file, item, language);
    if (lang_memo.size() >= lang_memo_limit)
        lang_memo.clear();
    lang_memo.emplace(std::string(key), text);
    return text;
}

unsigned int lang_dict_generation() { return lang_generation; }

str lang_dict2(str const& file, str const& item, str const& language)
{
    return lang_dict3(file, item, language.empty() ? lang_en : language);
}

str icon_img(char const* name, str const& language)
{
    str const text = get_field_text(lang_dict2(str(), str("icon_") + str(name), language));
    return str::sprintf("<img src=\"img/%S.gif\" alt=\"%s\" title=\"%s\">", str::arg_cstr(name), str::arg_str(text),
        str::arg_str(text));
}

void set_lang_item(str const& file, str const& item, str const& language, str const& text)
{
    unsigned int const index = get_lang_index(file, item, language, false);
    if (index == 0)
        return;
    lang_changed();
    if (text.empty())
        language_dictionary.erase(index);
    else
        language_dictionary[index] = text;
}

void set_language(str const& available, str const& wanted, str& selected)
{
    str first;
    for (int i = 0;; i++) {
        str const code = available.get_field(i, ' ');
        if (code.empty())
            break;
        if (i == 0)
            first = code;
        if (code == wanted) {
            selected = code;
            return;
        }
    }
    selected = first;
}

str load_lang_dict(str const& content)
{
    str text = content;
    str header = get_csv_line(text, '\t');
    get_csv_cell(header, '\t');
    get_csv_cell(header, '\t');
    std::vector<str> languages;
    while (!header.empty()) {
        str const cell = get_csv_cell(header, '\t');
        if (!cell.empty())
            languages.push_back(cell);
    }
    str joined;
    for (str const& l : languages) {
        if (!joined.empty())
            joined += ' ';
        joined += l;
    }
    language_dictionary.clear();
    lang_changed();
    str file;
    while (!text.empty()) {
        str line = get_csv_line(text, '\t');
        if (line.empty())
            continue;
        str const name = get_csv_cell(line, '\t');
        if (!name.empty())
            file = name;
        str const item = get_csv_cell(line, '\t');
        if (item.empty())
            continue;
        for (str const& language : languages) {
            str const cell = get_csv_cell(line, '\t');
            unsigned int const index = get_lang_index(file, item, language, false);
            if (!cell.empty() && index != 0)
                language_dictionary[index] = cell;
        }
    }
    return joined;
}

void init_lang_dict()
{
    str stamp;
    str const languages = load_lang_dict(web_pages::get_file(str("dict.txt"), stamp, 0, 0));
    ctrl_write_registry(ctrl_settings::languages_web, languages, true);
}

str const& http_request::session_language() const
{
    static str const langsel("langsel");
    if (session_link != sessions.end()) {
        auto const i = session_link->second.vars.find(langsel);
        if (i != session_link->second.vars.end() && !i->second.empty())
            return i->second;
    }
    return lang_en;
}

str http_request::lang_dict(str const& file, str const& item) const
{
    return lang_dict3(file, item, session_language());
}

bool http_request::get_language(str const& language) const { return session_language() == language; }
