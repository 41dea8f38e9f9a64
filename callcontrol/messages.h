#pragma once
// The call-control ends of Message (a SIP MESSAGE addressed to the system)
// and TAPI (a TAPI text of a registered client). Text relay, key presses and
// TAPI actions belong to subsystems above call control, which install their
// functions at start-up; until one is there its messages are dropped.

#include "foundation/str.h"

struct text_message_services {
    // send_im(sender, recipient, body, type, subject): the text to every
    // registration of the recipient.
    int (*send_im)(int sender, int recipient, str const& body, str const& type, str const& subject) = nullptr;
    // A key press of a phone, by its registrations row.
    void (*button_press)(int registration, str const& from, str const& to, str const& body) = nullptr;
    // A TAPI action of a client, by its registrations row.
    void (*process_tapi)(int registration, str const& state) = nullptr;
    // Fetches and applies a configuration document from an HTTPS address
    // (the daemon's start-up code).
    void (*load_web_config)(str const& url) = nullptr;
};
extern text_message_services text_services;

// The element bodies. Under ctrl_run_mutex on the control timer thread.
void message_report(str const& body);
void tapi_report(str const& body);
// Installs both handlers on the bus; once, at start-up.
void install_text_messages();
