// What follows a finished recording: the message, comment, page or call
// recording it belongs to, and the notice to an application server.

#include <algorithm>

#include "accounts/report_hooks.h"
#include "bus/envelope.h"
#include "callcontrol/features.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "media/audiofile.h"
#include "voicemail/mailbox.h"

namespace {

void seconds_since_start(int row)
{
    int const seconds = atimestamp::now().diff_s(atimestamp(messages.get(row, messages_start)));
    messages.set(row, messages_duration, str::sprintf("%d", str::arg_int(seconds < 0 ? 0 : seconds)), true, false);
}

// The comment goes before the message's own audio. Of another codec it
// cannot be joined: it stays, with the row still naming it, rather than
// being lost.
void merge_comment(int row, str const& comment)
{
    str const file = messages.get(row, messages_filename);
    str comment_audio, message_audio;
    int comment_format = 0, message_format = 0;
    get_audio_part(str::read_file(comment, true), comment_audio, comment_format);
    get_audio_part(str::read_file(file, true), message_audio, message_format);
    if (!comment_audio.empty() && !message_audio.empty() && comment_format != message_format) {
        log_msg(log_group::app, 3,
            str::sprintf("Comment %s has another codec than %s; kept apart", str::arg_str(comment), str::arg_str(file)));
        return;
    }
    wav_add(file, comment, file);
    mailbox::check_references(comment, true);
    messages.set(row, messages_comment, str(), true, false);
}

// The seconds of a recording that a crash or a stop cut off, its file made
// whole; 0 when it holds no audio.
int cut_recording_seconds(str const& file)
{
    int const ms = finish_recording_file(file);
    return ms <= 0 ? 0 : std::max(1, (ms + 500) / 1000);
}

} // namespace

void recover_cut_recordings()
{
    for (int row = messages.first(); row != 0; row = messages.next(row)) {
        str const type = messages.get(row, messages_type);
        bool const message = type == messages_type_com;
        // A call recording is finished when its file is reported written,
        // which gives it its duration.
        if (!message && !(type == messages_type_rec && messages.get(row, messages_duration).empty()))
            continue;
        str const file = messages.get(row, messages_filename);
        int const seconds = cut_recording_seconds(file);
        if (seconds == 0) {
            log_msg(log_group::app, 3, str::sprintf("Recording %s was cut off before it held audio", file));
            mailbox::delete_message(row);
            continue;
        }
        log_msg(log_group::app, 3,
            str::sprintf("Recording %s was cut off; kept with %d seconds", file, str::arg_int(seconds)));
        messages.set(row, messages_duration, decimal(seconds), false, false);
        if (message) {
            // The owner learns of it as of any message.
            messages.set(row, messages_type, messages_type_vmail, true, false);
            mailbox::send_new_message(row);
        } else {
            messages.set(row, messages_new, str("false"), true, false);
            if (ctrl_read_registry(ctrl_settings::send_recording) == "true")
                mailbox::send_vmail(row);
        }
    }
}

void send_soap_file_written(str const& call_id, str const& file, str const& purpose)
{
    str const address = ctrl_read_registry(ctrl_settings::soap_mailbox_file);
    if (address.empty())
        return;
    str body(bus_envelope_start);
    body += bus_body_start;
    body += "<sns:MailboxFile>";
    bus_add_text(body, str("<CallID>"), str("</CallID>"), call_id);
    bus_add_text(body, str("<File>"), str("</File>"), file);
    bus_add_text(body, str("<Purpose>"), str("</Purpose>"), purpose);
    body += "</sns:MailboxFile>";
    body += bus_body_end;
    body += bus_envelope_end;
    if (log_check_condition(log_group::soap, 9))
        log_add_message(log_group::soap, 9, str::sprintf("SOAP: File written %s", str::arg_str(address)), body);
    if (voicemail_hooks.post)
        voicemail_hooks.post(address, body, str("SOAPAction: MailboxFile\r\nContent-Type: text/xml\r\n"));
}

void notify_file_written(str const& file)
{
    if (file.empty())
        return;
    int const row = messages.search(messages_filename, file);
    if (row != 0) {
        str const type = messages.get(row, messages_type);
        // The e-mail may remove the row.
        str const call_id = messages.get(row, messages_callid);
        if (type == messages_type_rec) {
            messages.set(row, messages_new, str("false"), false, false);
            seconds_since_start(row);
            if (ctrl_read_registry(ctrl_settings::send_recording) == "true")
                mailbox::send_vmail(row);
        } else if (type == messages_type_msg) {
            seconds_since_start(row);
        } else if (type == messages_type_page) {
            messages.set(row, messages_new, str("false"), true, false);
            feature::hoot::next_playback(messages.get(row, messages_user).value());
            return;
        }
        send_soap_file_written(call_id, file, str("mailbox"));
        return;
    }
    int const commented = messages.search(messages_comment, file);
    if (commented != 0)
        merge_comment(commented, file);
    int const wiper = wipers.search(wiper_filename, file);
    if (wiper != 0 && wipers.get(wiper, wiper_context) == "record") {
        str const call_id = wipers.get(wiper, wiper_info);
        wipers.delete_row(wiper);
        send_soap_file_written(call_id, file, str("record"));
        report_admin_email(ctrl_settings::email_new_recording, str("Recording available"),
            str::sprintf("The call with the Call-ID %s has been recorded. The file was written to %s.\r\n",
                str::arg_str(call_id), str::arg_str(file)),
            str());
    }
}
