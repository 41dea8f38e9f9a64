#pragma once
// The e-mail template filler. Every report and notice is an HTML document of
// the file store with a small tag language of its own:
//   {lng ITEM}              the dictionary text of ITEM for this template
//   {ssi variable VAR}      the variable as it stands (ready HTML)
//   {ssi htmvar VAR}        the variable made safe for HTML
//   {ssi start VAR VALUE} ... {ssi stop VAR VALUE}
//                           shown only when VAR holds VALUE; nests
//   {ssi enum VAR K=T ...}  the text of the first key that matches
//   {ssi c2d VAR IMAGE IMAGE2}, {ssi c2dcode VAR}
//                           a click-to-dial link (and an address-book link)
//   {ssi li ITEM}, {ssi file NAME}, {ssi oem KEY}, {ssi max_calls TRUNK},
//   {ssi max_registrations}
// Any other text, braces that are no tag included, is copied. Fills run
// under ctrl_run_mutex (the file store and the tables need it).
//
// The variables "lang" (the recipient's language, "en" when absent) and
// "user" (the recipient's account row id) are read; the names of the inline
// images the click-to-dial tags refer to with "cid:" are appended to
// "images", blank-separated, for the sender to attach.

#include <map>

#include "foundation/str.h"

// What the filler and the reports need of the subsystems beside reports/;
// the daemon's start-up fills them. Unset, the tags and figures that need
// them give nothing.
struct mail_services {
    // The web link with which the account calls the number.
    str (*click2dial_link)(int account, str const& number) = nullptr;
    // Scheme, address (with the port the scheme implies when it names none)
    // and path of an http or https URL; all empty for any other text.
    void (*split_http_url)(str const& url, str& scheme, str& address, str& path) = nullptr;
    // The figures of the queue's day into the variables.
    void (*acd_stat)(int queue, std::map<str, str>& values, bool previous_day, bool with_calls) = nullptr;
    // The extension's mailbox: whether it has one, its ring time before the
    // mailbox answers, the ring time before "no answer" forwarding, and its
    // new and saved messages.
    bool (*has_mailbox)(int account) = nullptr;
    int (*mailbox_timeout)(int account) = nullptr;
    int (*cfn_timeout)(int account) = nullptr;
    void (*count_messages)(int account, int& new_messages, int& saved_messages) = nullptr;
};
inline mail_services mail_hooks;

// The template text filled from the variables; `file` is the template's
// name, by which the dictionary keys its texts. Every fill starts shown: a
// section a template leaves open never silences the next mail.
str filter_file(str const& text, std::map<str, str>& vars, str const& file);

// The scheme, "://" and the address (with its port) of a URL: "://" alone
// for what is no http or https URL.
str get_server_adr(str const& url);
