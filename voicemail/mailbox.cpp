#include "voicemail/mailbox.h"

#include "accounts/domain.h"
#include "accounts/registration.h"
#include "db/loadsave.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "foundation/trace.h"

#include <climits>
#include <string>

#include <unistd.h>

namespace {

// The file of a well-formed key, empty for any other key.
str key_file(int account, str const& key)
{
    if (key == "name")
        return mailbox::get_name_file(account);
    if (key == "ringback")
        return mailbox::get_ringback_file(account);
    if (key.length() > 8 && key.leftstr(8) == "personal" && key.substr(8).is_number())
        return mailbox::get_personal_file(account, key.substr(8).strip(str(" \t")));
    return str();
}

bool listed_greeting(int account, str const& number)
{
    str const list = get_extension_parm(account, extensions_personal_greetings);
    for (int i = 0;; i++) {
        str const k = list.get_field(i, ' ');
        if (k.empty())
            return false;
        if (k == number)
            return true;
    }
}

// Hex for the two bytes that may not stand in an attribute or a query.
str safe_text(str const& text)
{
    str out;
    for (int i = 0; i < text.length(); i++) {
        int const c = text[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-')
            out += static_cast<char>(c);
        else {
            char const* const hex = "0123456789ABCDEF";
            out += '%';
            out += hex[(c >> 4) & 15];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

// The names live with the domain export, which carries these files too.
str mailbox::get_personal_file(int account, str const& greeting) { return personal_greeting_file(account, greeting); }

str mailbox::get_name_file(int account) { return recorded_name_file(account); }

str mailbox::get_ringback_file(int account) { return str::sprintf("recordings/ringback%d.wav", str::arg_int(account)); }

str mailbox::html_wavfile(int account, str const& key, str const&)
{
    if (!is_extension(account))
        return str();
    str const file = key_file(account, key);
    if (file.empty() || !str::file_exists(file))
        return str();
    if (key.leftstr(8) == "personal" && !listed_greeting(account, key.substr(8).strip(str(" \t"))))
        return str();
    return file;
}

str mailbox::html_wavlink(int account, str const& key, str const& page)
{
    if (html_wavfile(account, key, page).empty())
        return str();
    // The key is a well-formed one here; the page name is the session's and
    // is encoded like the key, so neither can leave the attribute.
    str const k = safe_text(key);
    return str::sprintf("<a href=\"playback.wav?file=%s\" class=\"cText\" target=\"_blank\"><img "
                        "src=\"img/speaker.gif\"/></a><a href=\"%s?deletewav=true&file=%s\" onclick=\"return "
                        "confirm_delete();\"><img src=\"img/delete.gif\" /></a>",
        str::arg_str(k), str::arg_str(safe_text(page)), str::arg_str(k));
}

void mailbox::delete_message(int row)
{
    if (row <= 0 || !messages.has_row(row))
        return;
    str const file = messages.get(row, messages_filename);
    messages.delete_row(row);
    if (file.empty() || messages.search(messages_filename, file) != 0)
        return;
    // Only a recording of the store: a stored name is no licence to remove
    // any other file.
    if (file.leftstr(11) != "recordings/" || !valid_filename(file)) {
        log_msg(log_group::app, 3, str::sprintf("Message file %s is not below recordings/, kept", str::arg_str(file)));
        return;
    }
    std::string const path(reinterpret_cast<char const*>(file.bytes()), file.length());
    ::unlink(path.c_str());
}

void mailbox::count_messages(
    int account, int& fresh, int& saved, int& fresh_urgent, int& saved_urgent, int& fresh_private, int& saved_private)
{
    fresh = saved = fresh_urgent = saved_urgent = fresh_private = saved_private = 0;
    for (int row : messages.search_list(messages_user, str::sprintf("%d", str::arg_int(account)), INT_MAX, 0, false)) {
        str const type = messages.get(row, messages_type);
        if (type == "rec" || type == "msg")
            continue;
        str const attribute = messages.get(row, messages_attribute);
        bool const is_new = messages.get(row, messages_new) != "false";
        (is_new ? fresh : saved)++;
        if (attribute == "urgent")
            (is_new ? fresh_urgent : saved_urgent)++;
        else if (attribute == "private")
            (is_new ? fresh_private : saved_private)++;
    }
}

void mailbox::send_mwi(int account)
{
    if (!is_extension(account) || get_extension_parm(account, extensions_mwi) == "false")
        return;
    int fresh, saved, fresh_urgent, saved_urgent, fresh_private, saved_private;
    count_messages(account, fresh, saved, fresh_urgent, saved_urgent, fresh_private, saved_private);
    str const state = str::sprintf("%d/%d (%d/%d)", str::arg_int(fresh), str::arg_int(saved), str::arg_int(fresh_urgent),
        str::arg_int(saved_urgent));
    if (state == get_extension_parm(account, extensions_vm_indicator)) {
        log_msg(log_group::app, 5,
            str::sprintf("Nothing changed in the MWI state %s on user %s", str::arg_str(state),
                str::arg_str(get_canonical_user_name(account))));
        return;
    }
    set_extension_parm(account, extensions_vm_indicator, state);
}
