#include "voicemail/mailbox.h"

#include "features/attendant.h"

#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "accounts/report_hooks.h"
#include "callcontrol/features.h"
#include "callcontrol/recording.h"
#include "db/config.h"
#include "db/loadsave.h"
#include "db/tables.h"
#include "db/webpages.h"
#include "features/screening.h"
#include "foundation/gstrings.h"
#include "foundation/mime.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "foundation/xml_utils.h"
#include "media/audiofile.h"
#include "media/wavfile.h"
#include "sip/from_to_spec.h"

#include <climits>
#include <map>
#include <set>
#include <string>
#include <vector>

str const messages_type_com("com");
str const messages_type_vmail("vmail");
str const messages_type_msg("msg");
str const messages_type_rec("rec");
str const messages_type_page("page");
str const messages_type_email("email");

namespace {

// The file of a well-formed key, empty for any other key. The greetings
// are those a phone records and the pages list, 1 to 5: a user stores no
// file the pages cannot show or delete.
str key_file(int account, str const& key)
{
    if (key == "name")
        return mailbox::get_name_file(account);
    if (key == "ringback")
        return mailbox::get_ringback_file(account);
    if (key.length() > 8 && key.leftstr(8) == "personal") {
        str const number = key.substr(8).strip(str(" \t"));
        if (number.length() == 1 && number[0] >= '1' && number[0] <= '5')
            return mailbox::get_personal_file(account, number);
    }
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

str message_file(int row)
{
    return str::sprintf("%s/msg%d.wav", str::arg_str(c_recordings), str::arg_int(row));
}

// Names blank-separated, empty ones dropped, in order.
std::vector<str> names_of(str const& list)
{
    std::vector<str> out;
    for (int i = 0;; i++) {
        str const name = list.get_field(i, ' ');
        if (name.empty())
            return out;
        out.push_back(name);
    }
}

std::set<int> rows_of(str const& column, str const& value)
{
    return messages.search_list(column, value, INT_MAX, 0, false);
}

// Only a recording of the store may be removed: a stored name is no licence
// to remove any other file.
bool removable(str const& file)
{
    return file.length() > 11 && file.leftstr(11) == "recordings/" && valid_filename(file) && file.find("/.") < 0;
}

// The removal goes through the audio thread, after the writes queued
// before it, so a file still being flushed is not recreated behind it.
void remove_recording(str const& file)
{
    if (!removable(file)) {
        log_msg(log_group::app, 3, str::sprintf("Message file %s is not below recordings/, kept", str::arg_str(file)));
        return;
    }
    delete_something(file);
}

// Copies the cells of the row into a new row of the account.
int copy_row(int row, int account, std::initializer_list<str const*> columns)
{
    int const copy = messages.add_row(false);
    messages.set(copy, messages_user, decimal(account), false, false);
    for (str const* column : columns)
        messages.set(copy, *column, messages.get(row, *column), false, false);
    return copy;
}

// The keys of phones that show the account's message-waiting state.
void refresh_mwi_keys(int account)
{
    for (int key : buttons.search_list(buttons_user, decimal(account), INT_MAX, 0, false))
        if (buttons.get(key, buttons_type) == "mwi")
            button_list_update_button(key, false);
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
    return html_wavfile(account, key, page).empty() ? str() : recording_links_html(key, page);
}

str mailbox::html_file(int account, str const& key)
{
    if (!is_extension(account))
        return str();
    str const file = key_file(account, key);
    return file.empty() ? str() : str::read_file(file, true);
}

int mailbox::save_file(int account, str const& key, str const& data)
{
    str const file = is_extension(account) ? key_file(account, key) : str();
    if (data.empty())
        return 0;
    if (file.empty()) {
        // A greeting's number outside 1 to 5 is refused; any other field
        // names no recording.
        bool const greeting = is_extension(account) && key.length() > 8 && key.leftstr(8) == "personal" &&
            key.substr(8).is_number();
        return greeting ? -1 : 0;
    }
    if (!is_mono_8k_wav_file(data) || !data.write_file(file))
        return -1;
    if (key == "name") {
        set_extension_parm(account, extensions_name_use, str("true"));
    } else if (key == "ringback") {
        users.set(account, users_ringback_file, file, true, false);
    } else {
        str const number = key.substr(8).strip(str(" \t"));
        if (!listed_greeting(account, number))
            set_extension_parm(account, extensions_personal_greetings,
                get_extension_parm(account, extensions_personal_greetings) + str(" ") + number);
        // Callers hear the greeting chosen as the mailbox's: one uploaded
        // while none is chosen (or the chosen one's file is gone) becomes
        // it, as a greeting recorded on the phone and kept does.
        str const active = get_extension_parm(account, extensions_personal);
        if (active.empty() || !str::file_exists(active))
            set_extension_parm(account, extensions_personal, file);
    }
    return 1;
}

// True when there was a recording to delete; the account's notes of it go
// either way.
bool mailbox::remove_file(int account, str const& key)
{
    if (!is_extension(account))
        return false;
    str const file = key_file(account, key);
    if (file.empty())
        return false;
    bool const existed = str::file_exists(file);
    str::remove_file(file);
    if (key == "name") {
        set_extension_parm(account, extensions_name_use, str("false"));
    } else if (key == "ringback") {
        users.set(account, users_ringback_file, str(), true, false);
    } else {
        str const number = key.substr(8).strip(str(" \t"));
        // The chosen greeting gone, callers hear the mailbox's own again.
        if (get_extension_parm(account, extensions_personal) == file)
            set_extension_parm(account, extensions_personal, str());
        std::set<std::string> kept;
        for (str const& k : names_of(get_extension_parm(account, extensions_personal_greetings)))
            if (k != number)
                kept.insert(std::string(k.cbuffer(), size_t(k.length())));
        str list;
        for (std::string const& k : kept) {
            if (!list.empty())
                list += ' ';
            list += str(k.c_str());
        }
        set_extension_parm(account, extensions_personal_greetings, list);
    }
    return existed;
}

str get_comment_file(int row) { return str::sprintf("recordings/comment%d.wav", str::arg_int(row)); }

str get_duration(int seconds)
{
    if (seconds > 3599)
        return str::sprintf("%d:%02d:%02d", str::arg_int(seconds / 3600), str::arg_int(seconds / 60 % 60),
            str::arg_int(seconds % 60));
    return str::sprintf("%02d:%02d", str::arg_int(seconds / 60), str::arg_int(seconds % 60));
}

int mailbox::allocate_message(int call_object, int account, str const& type)
{
    int const row = messages.add_row(false);
    atimestamp const now = atimestamp::now();
    messages.set(row, messages_user, decimal(account), false, false);
    messages.set(row, messages_from, cobjs.get(call_object, cobj_from), false, false);
    messages.set(row, messages_to, cobjs.get(call_object, cobj_to), false, false);
    messages.set(row, messages_start, now.serialize(), false, false);
    messages.set(row, messages_filename, message_file(row), false, false);
    messages.set(row, messages_new, str("true"), false, false);
    messages.set(row, messages_type, type, true, false);
    return row;
}

bool mailbox::end_of_recording(int call_object, int row, int min_seconds)
{
    int const primary = cobjs.get(call_object, cobj_primary_leg).value();
    soap_set_recording(legs.get(primary, leg_call_id), str("mailbox"), str(), true, false);
    if (!messages.has_row(row))
        return false;
    int const elapsed = atimestamp::now().diff_ms(atimestamp(messages.get(row, messages_start)));
    if (min_seconds < 1 || static_cast<long long>(min_seconds) * 1000 <= elapsed) {
        messages.set(row, messages_type, messages_type_vmail, false, false);
        messages.set(row, messages_callid, legs.get(primary, leg_sip_id), false, false);
        messages.set(row, messages_duration, decimal(elapsed / 1000), true, false);
        // The copies for mailbox_access follow when the message is final
        // (send_new_message): a caller may still discard it.
        return true;
    }
    if (log_check_condition(log_group::app, 5))
        log_add_message(log_group::app, 5,
            str::sprintf("Voicemail from %s to %s too short, discarding it", str::arg_str(messages.get(row, messages_from)),
                str::arg_str(get_canonical_user_name(messages.get(row, messages_user).value()))));
    delete_message(row);
    return false;
}

bool mailbox::check_references(str const& file, bool through_media)
{
    if (file.empty())
        return false;
    if (messages.search(messages_filename, file) != 0)
        return true;
    if (through_media)
        remove_recording(file);
    else if (removable(file))
        str::remove_file(file);
    else
        log_msg(log_group::app, 3, str::sprintf("Message file %s is not below recordings/, kept", str::arg_str(file)));
    return false;
}

void mailbox::delete_message(int row)
{
    if (row <= 0 || !messages.has_row(row))
        return;
    str const file = messages.get(row, messages_filename);
    messages.delete_row(row);
    check_references(file, true);
}

void mailbox::delete_message(str const& call_id)
{
    if (call_id.empty())
        return;
    for (int row : rows_of(messages_callid, call_id)) {
        int const owner = messages.get(row, messages_user).value();
        delete_message(row);
        send_mwi(owner);
    }
}

void mailbox::mark_as_read(str const& call_id)
{
    if (call_id.empty())
        return;
    for (int row : rows_of(messages_callid, call_id)) {
        messages.set(row, messages_new, str("false"), true, false);
        send_mwi(messages.get(row, messages_user).value());
    }
}

void mailbox::mark_row_as_read(int row)
{
    if (!messages.has_row(row))
        return;
    messages.set(row, messages_new, str("false"), true, false);
    send_mwi(messages.get(row, messages_user).value());
}

void mailbox::cleanup_temp(int account)
{
    for (int row : rows_of(messages_user, decimal(account)))
        if (messages.get(row, messages_type) == messages_type_msg)
            delete_message(row);
}

str mailbox::count_messages(int account, int& new_messages, int& saved_messages, int& new_urgent, int& saved_urgent,
    int& new_private, int& saved_private)
{
    new_messages = saved_messages = new_urgent = saved_urgent = new_private = saved_private = 0;
    str fresh, saved;
    int number = 1;
    atimestamp const now = atimestamp::now();
    for (int row : rows_of(messages_user, decimal(account))) {
        str const type = messages.get(row, messages_type);
        str const file = messages.get(row, messages_filename);
        // A recording still under way ("com", "msg") has no file yet. Others
        // are aged from the end of their recording, which the audio thread
        // may still be flushing.
        if (type != messages_type_com && type != messages_type_msg && !str::file_exists(file)) {
            int const age = now.diff_s(atimestamp(messages.get(row, messages_start)))
                - messages.get(row, messages_duration).value();
            if (age > 60) {
                if (log_check_condition(log_group::app, 5))
                    log_add_message(log_group::app, 5,
                        str::sprintf("Message file %s was removed (age=%d), removing associated message",
                            str::arg_str(file), str::arg_int(age)));
                messages.delete_row(row);
                continue;
            }
        }
        if (type == messages_type_rec || type == messages_type_msg)
            continue;
        str const mark = messages.get(row, messages_attribute);
        bool const is_new = messages.get(row, messages_new) != "false";
        str& list = is_new ? fresh : saved;
        if (!list.empty())
            list += ' ';
        list += str::sprintf("%d:%d", str::arg_int(row), str::arg_int(number++));
        (is_new ? new_messages : saved_messages)++;
        if (mark == "urgent")
            (is_new ? new_urgent : saved_urgent)++;
        else if (mark == "private")
            (is_new ? new_private : saved_private)++;
    }
    if (!fresh.empty() && !saved.empty())
        return fresh + str(" ") + saved;
    return fresh + saved;
}

void mailbox::send_mwi(int account)
{
    if (!is_extension(account))
        return;
    if (get_extension_parm(account, extensions_mwi) != "false") {
        int fresh, saved, fresh_urgent, saved_urgent, fresh_private, saved_private;
        count_messages(account, fresh, saved, fresh_urgent, saved_urgent, fresh_private, saved_private);
        str const state = str::sprintf("%d/%d (%d/%d)", str::arg_int(fresh), str::arg_int(saved),
            str::arg_int(fresh_urgent), str::arg_int(saved_urgent));
        if (state != get_extension_parm(account, extensions_vm_indicator))
            set_extension_parm(account, extensions_vm_indicator, state);
        else if (log_check_condition(log_group::app, 5))
            log_add_message(log_group::app, 5,
                str::sprintf("Nothing changed in the MWI state %s on user %s", str::arg_str(state),
                    str::arg_str(get_canonical_useratdomain(account))));
    }
    notify_state_change(account);
    refresh_mwi_keys(account);
}

void mailbox::send_vmail(int row)
{
    if (!messages.has_row(row))
        return;
    int const owner = messages.get(row, messages_user).value();
    str const style = get_extension_parm(owner, extensions_email_vmail);
    str const option = get_extension_parm(owner, extensions_vmail_option);
    if (style != "attach" && style != "plain")
        return;
    int const domain = get_domain(owner);
    str const from = messages.get(row, messages_from);
    std::map<str, str> variables;
    variables[str("from")] = get_display_name(from, domain, str());
    variables[str("to")] = get_canonical_display_name(owner);
    variables[str("duration")] = messages.get(row, messages_duration);
    variables[str("vmail_style")] = style;
    variables[str("vmail_option")] = option;
    variables[str("dest")] = from_to_spec(from).addr_spec().get_user();
    // The star codes go by their column names.
    for (str const* code : {&domains_code_return, &domains_code_dndd, &domains_code_dnde, &domains_code_vmd,
             &domains_code_vme, &domains_code_clrvm})
        variables[*code] = domains.get(domain, *code);
    variables[str("user")] = decimal(owner);
    variables[str("lang")] = get_extension_language(owner);
    str const html = report_filter_file(web_pages::get_file(str("email_voicemail.htm"), domain), variables,
        str("email_voicemail.htm"));
    str const subject = email_get_title(html);
    str const body = utils::encode64(utils::replace_html_ascii(html), 18);
    str const html_type("text/html;charset=\"utf-8\"");
    if (style == "plain") {
        report_email(owner, subject, html_type, str("base64"), body);
    } else {
        str const file = messages.get(row, messages_filename);
        str const name = file.find("/") < 0 ? file : file.substr(file.find("/") + 1);
        str const boundary = mime_get_boundary();
        str mail("This is a multi-part message in MIME format.\r\n\r\n");
        mime_section(mail, boundary);
        mime_add_header(mail, str("Content-Transfer-Encoding"), str("base64"));
        mime_append(mail, html_type, body, true);
        mime_section(mail, boundary);
        mime_add_header(mail, str("Content-Transfer-Encoding"), str("base64"));
        mime_add_header(mail, str("Content-Disposition"), str("attachment;filename=\"") + name + str("\""));
        mime_append(mail, str("audio/wav;name=\"") + name + str("\""),
            str::sprintf("%d %s", str::arg_int(row), str::arg_str(str(option == "delete" ? "true" : "false"))), false);
        mime_terminate(mail, boundary);
        report_email(owner, subject, str("multipart/mixed;boundary=\"") + boundary + str("\""), str(), mail);
    }
    if (option == "delete") {
        if (style == "attach")
            messages.set(row, messages_type, messages_type_email, true, false);
        else
            delete_message(row);
    } else if (option == "read") {
        messages.set(row, messages_new, str("false"), true, false);
    }
}

void mailbox::send_new_message(int row)
{
    if (!messages.has_row(row)) {
        if (log_check_condition(log_group::app, 5))
            log_add_message(
                log_group::app, 5, str::sprintf("Voice mail message %d may be too short, not sending MWI", str::arg_int(row)));
        return;
    }
    int const owner = messages.get(row, messages_user).value();
    // Every mailbox that shares this one gets its own row on the one file.
    int const domain = get_domain(owner);
    for (str const& name : names_of(get_extension_parm(owner, extensions_mailbox_copy))) {
        int const account = find_user(domain, name, false);
        if (account == 0 || !is_extension(account))
            continue;
        int const copy = copy_row(row, account,
            {&messages_from, &messages_start, &messages_duration, &messages_filename, &messages_new,
                &messages_attribute, &messages_type, &messages_comment, &messages_callid});
        messages.write_row(copy, false);
        send_vmail(copy);
        send_mwi(account);
        if (messages.has_row(copy))
            call_cell(account);
    }
    send_vmail(row);
    send_mwi(owner);
    // A plain e-mail that deletes the message after sending leaves nothing
    // to call about.
    if (messages.has_row(row))
        call_cell(owner);
}

void mailbox::email_mb_full(int account, int call_object, int count)
{
    if (report_hooks.mb_full) {
        report_hooks.mb_full(account, call_object, count);
        return;
    }
    if (get_extension_parm(account, extensions_email_address).empty() ||
        get_extension_parm(account, extensions_email_mb_full) == "false")
        return;
    int const domain = get_domain(account);
    str const name = get_canonical_user_name(account);
    std::map<str, str> variables;
    variables[str("extension")] = name;
    variables[str("name")] = get_canonical_display_name(account);
    variables[str("help")] = str();
    variables[str("num")] = decimal(count);
    str const page = web_pages::get_file(str("email_mb_full.htm"), domain);
    str subject, body;
    if (!page.empty()) {
        str const html = report_filter_file(page, variables, str("email_mb_full.htm"));
        subject = email_get_title(html);
        body = html;
    }
    // Without a template the owner still learns that callers are turned
    // away.
    if (subject.empty())
        subject = str::sprintf("Mailbox %s is full", str::arg_str(name));
    if (body.empty())
        body = str::sprintf("Your mailbox holds %d messages and takes no more. Delete some to make room.\r\n",
            str::arg_int(count));
    if (report_email(account, subject, str(page.empty() ? "text/plain; charset=utf-8" : "text/html;charset=\"utf-8\""),
            str(), body) &&
        log_check_condition(log_group::email, 8))
        log_add_message(
            log_group::email, 8, str::sprintf("Sent mailbox full email for extension %s", str::arg_str(name)));
}

bool takes_messages(int account) { return account != 0 && is_extension(account) && has_mailbox(account); }

bool copy_a_message(int target, int owner, int row, str const& number)
{
    str const type = users.get(target, users_type_name);
    if (type == "extensions" && !takes_messages(target))
        return false;
    int const index = users.get(target, users_type_index).value();
    str list;
    if (type == "extensions") {
        list = number;
    } else if (type == "acds") {
        list = acds.get(index, acd_logged_agents);
    } else if (type == "hunts") {
        for (str const* stage : {&hunts_st1_ext, &hunts_st2_ext, &hunts_st3_ext}) {
            str const part = hunts.get(index, *stage).strip(str::lws);
            if (part.empty())
                continue;
            if (!list.empty())
                list += ' ';
            list += part;
        }
    }
    std::vector<str> const names = names_of(list);
    if (names.empty())
        return false;
    int const domain = get_domain(owner);
    str const source = messages.get(row, messages_filename);
    std::set<int> served;
    for (str const& name : names) {
        int const recipient = find_user(domain, name, false);
        if (!takes_messages(recipient) || !served.insert(recipient).second)
            continue;
        int const copy = copy_row(row, recipient, {&messages_from, &messages_start, &messages_attribute});
        str const file = message_file(copy);
        messages.set(copy, messages_filename, file, false, false);
        messages.set(copy, messages_new, str("true"), false, false);
        messages.set(copy, messages_type, messages_type_vmail, true, false);
        if (removable(source))
            str::read_file(source, true).write_file(file);
        mailbox::send_vmail(copy);
        mailbox::send_mwi(recipient);
        // A group's members are told by their mailboxes alone: one copy
        // must not ring every member's cell phone on an outside line.
        if (type == "extensions" && messages.has_row(copy))
            mailbox::call_cell(recipient);
    }
    return true;
}
