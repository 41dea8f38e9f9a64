// The e-mail template filler.

#include "reports/email_template.h"

#include <cstring>
#include <vector>

#include "accounts/domain.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "reports/performance.h"
#include "web/dict.h"
#include "web/template_builtin.h"
#include "web/text_utils.h"

namespace {

// The words of a tag: separated by runs of blanks only; a word's text ends
// at its first CR or LF.
class tag_words {
public:
    explicit tag_words(str const& text)
        : text_(text)
    {
        int const n = text.length();
        int i = 0;
        for (;;) {
            while (i < n && text[i] == ' ')
                i++;
            if (i >= n)
                break;
            int const start = i;
            while (i < n && text[i] != ' ')
                i++;
            spans_.push_back({start, i});
        }
    }
    // Empty beyond the last word.
    str word(size_t k) const
    {
        if (k >= spans_.size())
            return str();
        int end = spans_[k].first;
        while (end < spans_[k].second && text_[end] != '\r' && text_[end] != '\n')
            end++;
        return text_.substr(spans_[k].first, end - spans_[k].first);
    }
    // From the start of word k to the end of the tag.
    str rest(size_t k) const { return k < spans_.size() ? text_.substr(spans_[k].first) : str(); }

private:
    str const& text_;
    std::vector<std::pair<int, int>> spans_;
};

str const* lookup(std::map<str, str> const& vars, str const& name)
{
    auto const it = vars.find(name);
    return it == vars.end() ? nullptr : &it->second;
}

void add_image(std::map<str, str>& vars, str const& image)
{
    str& images = vars[str("images")];
    if (!images.empty())
        images += ' ';
    images += image;
}

// {ssi enum VAR KEY=TEXT ...}: the URL-decoded text of the first key equal
// to the variable without regard to case.
str enumeration(tag_words const& w, std::map<str, str> const& vars)
{
    str const* value = lookup(vars, w.word(1));
    if (value == nullptr)
        return str();
    for (size_t k = 2;; k++) {
        str const choice = w.word(k);
        if (choice.empty())
            return str();
        str key, text;
        if (choice[0] == '=') {
            text = choice.substr(1);
        } else {
            int eq = 0;
            while (eq < choice.length() && choice[eq] != '=')
                eq++;
            int after = eq;
            while (after < choice.length() && choice[after] == '=')
                after++;
            key = choice.leftstr(eq);
            text = choice.substr(after);
        }
        if (key.icmp(*value))
            return url_decode(text);
    }
}

// {ssi c2d VAR IMAGE IMAGE2} and {ssi c2dcode VAR}. Every value lands in an
// attribute or the text of a link, escaped for it; the address-book fields
// are URL-encoded first, as they form a query.
str click_to_dial(bool code_only, tag_words const& w, std::map<str, str>& vars)
{
    str const* value = lookup(vars, w.word(1));
    str const* user = lookup(vars, str("user"));
    if (value == nullptr || user == nullptr)
        return str();
    str const number = *value;
    int const ext = user->value();
    if (code_only || ext == 0 || mail_hooks.click2dial_link == nullptr)
        return get_html_text(number);
    str const link = mail_hooks.click2dial_link(ext, number);
    str const image = w.word(2), image2 = w.word(3);
    str out;
    if (!image.empty()) {
        add_image(vars, image);
        out = str::sprintf("<a href=\"%s\"><img src=\"cid:%s\"></a>", get_field_text(link), get_field_text(image));
    } else {
        out = str::sprintf("<a href=\"%s\">%s</a>", get_field_text(link), get_html_text(number));
    }
    if (!image2.empty()) {
        str const own = user_alias.get(users.get(ext, users_alias).value(), user_alias_name);
        add_image(vars, image2);
        str const query = str::sprintf("first=%s&last=%s&number=%s&speed=&cmc=&addadrbook=Create",
            url_encode(get_extension_parm(ext, extensions_first_name)),
            url_encode(get_extension_parm(ext, extensions_last_name)), url_encode(own));
        out += str::sprintf("<a href=\"%s/usr_adrbook.htm?%s\"><img src=\"cid:%s\"></a>",
            get_field_text(get_server_adr(link)), get_field_text(query), get_field_text(image2));
    }
    return out;
}

// One "ssi" tag (its words after "ssi"). `depth` counts the hidden sections
// the fill is in; while it is not 0 only "start" and "stop" act.
str handle_ssi(str const& args, std::map<str, str>& vars, str const& file, str const& lang, int& depth)
{
    tag_words const w(args);
    str const tag = w.word(0);
    if (tag == "start" || tag == "stop") {
        str const* value = lookup(vars, w.word(1));
        if (value == nullptr || *value != w.word(2)) {
            if (tag == "start")
                depth++;
            else if (depth > 0) // a stray stop must not hide the rest
                depth--;
        }
        return str();
    }
    if (depth != 0)
        return str();
    if (tag == "li")
        return lang_dict2(file, w.word(1), lang);
    if (tag == "file") {
        str const name = w.word(1);
        // Only a name below the web folder; the store refuses others too.
        return valid_filename(name) ? web_pages::get_file(name) : str();
    }
    if (tag == "variable") {
        str const* value = lookup(vars, w.word(1));
        return value ? *value : str();
    }
    if (tag == "htmvar") {
        str const* value = lookup(vars, w.word(1));
        return value ? get_html_text(*value) : str();
    }
    if (tag == "enum")
        return enumeration(w, vars);
    if (tag == "c2d" || tag == "c2dcode")
        return click_to_dial(tag == "c2dcode", w, vars);
    if (tag == "oem")
        return oem_text(w.word(1));
    if (tag == "max_calls")
        return decimal(get_calls_max(w.word(1)));
    if (tag == "max_registrations")
        return decimal(get_registrations_max());
    return str();
}

int find_byte(str const& text, int from, char c)
{
    if (from >= text.length())
        return -1;
    void const* p = std::memchr(text.buffer() + from, c, static_cast<size_t>(text.length() - from));
    return p ? static_cast<int>(static_cast<unsigned char const*>(p) - text.buffer()) : -1;
}

} // namespace

str filter_file(str const& text, std::map<str, str>& vars, str const& file)
{
    str const* given = lookup(vars, str("lang"));
    str const lang = given ? *given : str("en");
    int depth = 0;
    str out;
    int pos = 0;
    for (;;) {
        int const open = find_byte(text, pos, '{');
        int const close = open < 0 ? -1 : find_byte(text, open + 1, '}');
        if (close < 0)
            break;
        if (depth == 0)
            out += text.substr(pos, open - pos);
        str const tag = text.substr(open + 1, close - open - 1);
        tag_words const w(tag);
        str const first = w.word(0);
        if (first.icmp("ssi"))
            out += handle_ssi(w.rest(1), vars, file, lang, depth);
        else if (first.icmp("lng")) {
            if (depth == 0)
                out += lang_dict2(file, w.word(1).strip(str::lws), lang);
        } else if (depth == 0) {
            out += text.substr(open, close - open + 1);
        }
        pos = close + 1;
    }
    if (depth == 0)
        out += text.substr(pos);
    return out;
}

str get_server_adr(str const& url)
{
    str scheme, address, path;
    if (mail_hooks.split_http_url)
        mail_hooks.split_http_url(url, scheme, address, path);
    return scheme + str("://") + address;
}
