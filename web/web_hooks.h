#pragma once
// What the web server needs of subsystems that are not below it: the
// start-up installs these before the first connection is accepted. Until
// then (and in tests of the web server alone) each has a plain default,
// named beside it.

#include <map>
#include <memory>

#include "foundation/str.h"
#include "foundation/timestamp.h"

class http_request;
class body_source;
class session;

// What a login needs to know of an account (filled by find_login_account).
struct login_account {
    int account = 0;
    int domain = 0;
    bool extension = false;
    str web_pass;    // the extension's web password
    str prov_pass;   // the domain's provisioning password
    str admin;       // the extension's admin flag ("true" for other accounts)
    str lang;        // the extension's (or else the domain's) language
    str domain_lang; // the domain's language
    int ext = 0;     // the account's row in its type table
    str canonical;   // name@domain for log lines
};

struct web_hooks {
    // The account a login names: with domain 0 the text is a login name
    // (name@domain, or a name with host as its domain); with a domain the
    // name is looked up in it; with a negative domain the account -domain.
    // False when there is none. Default: no account exists.
    bool (*find_login_account)(str const& name, str const& host, int domain, login_account& out) = nullptr;
    // The domain a text names, 0 for none. Default: none.
    int (*find_domain)(str const& name) = nullptr;
    // The account of a MAC address row (TLS client certificate). Default: none.
    bool (*find_mac_account)(str const& mac, login_account& out) = nullptr;
    // Number of domains and the only one's id (0 unless exactly one).
    int (*single_domain)() = nullptr;
    // The system language. Default: "en".
    str (*system_language)() = nullptr;
    // One setting of an extension, changed by a user's Basic request.
    void (*set_extension_parm)(int account, str const& column, str const& value) = nullptr;

    // The address black list's record of an attempt (address as 4 or 16
    // bytes). Default: nothing is recorded.
    void (*authentication_result)(
        rtimestamp const& time, str const& address, bool success, str const& user, str const& reason) =
        nullptr;
    // How many more failures the address may have before it is black-listed
    // (0: it is; INT_MAX: exempt). Default: no limit.
    int (*authentication_failures_left)(rtimestamp const& time, str const& address) = nullptr;
    // One CSTA request: service is the index in the service table (1 to 29)
    // or 0 for a name it does not list; link names the connection for its
    // events (csta_link_send). Default: the "serviceNotSupported" error
    // frame, so that a client is answered rather than left waiting.
    void (*csta_request)(int service, str const& prefix, str const& body, int& status, str& status_text,
        str& devices, str& response, str& csta_state, int link) = nullptr;
    // The frame that follows a GetSwitchingFunctionDevices answer.
    void (*csta_devices_message)(str const& devices, str& message) = nullptr;
    // A connection that carried CSTA closed (its link). Default: nothing.
    void (*csta_link_closed)(int link) = nullptr;
    // Phone provisioning: a phone's request for its file, answered by the
    // handler itself. Default: "404 Not Found".
    void (*process_provisioning)(http_request& request, str const& name, str const& text,
        std::map<str, str>& arguments) = nullptr;
    // The user agent is one of the plug-and-play phones. Default: none is.
    bool (*matches_ua)(str const& user_agent) = nullptr;
    // The address (4 or 16 bytes) lies in a network the administrator
    // allowed for phones. Default: none does.
    bool (*phone_network)(str const& address) = nullptr;
    // An administration form action for the page path, performed for the
    // connection's current session and answered by the handler itself
    // (web administration installs it). Default: 403.
    void (*post_file)(http_request& request, str const& path, std::map<str, str>& arguments) = nullptr;
    // The same for a multipart body, split at the boundary.
    void (*post_form_data)(http_request& request, str const& path, str const& body, str const& boundary) = nullptr;
    // One SOAP request of the management API: trusted says the peer's
    // address is in soap_trusted_ip, role is the session's type (4 for a
    // request without a logged-in session). Fills code (preset 200),
    // reason and answer. Default: a SOAP fault.
    void (*soap_on_http)(
        session& s, bool trusted, int role, str const& body, int& code, str& reason, str& answer) = nullptr;
    // The AJAX back end of a session's request ("ajax.htm"), answered by the
    // handler itself. Default: "404 Not Found".
    void (*ajax)(http_request& request, str const& request_text, std::map<str, str>& arguments) = nullptr;
    // Starts a click-to-dial call of the account: its phone (the number
    // first) rings, then the destination is dialled; auto_answer asks the
    // phone to answer by itself. The first leg's Call-ID, empty when no
    // call was created. Default: no call.
    str (*click2dial_start)(int account, str const& first, str const& destination, bool auto_answer) = nullptr;
    // The account's own names and numbers (its aliases), blank-separated,
    // the canonical one first. Default: none.
    str (*alias_names)(int account) = nullptr;
    // Marks every message of the Call-ID read (the row alone when it has
    // none) and updates message waiting. Default: the rows are marked read.
    void (*mark_as_read)(str const& call_id, int row) = nullptr;
    // The bytes of an extension's recording named by the key ("name",
    // "ringback", "personalN"), and of an auto attendant's audio file.
    // Default: none.
    str (*mailbox_html_file)(int account, str const& key) = nullptr;
    str (*attendant_html_file)(int account, str const& key) = nullptr;
    // A stored WAV file (the one at path, or the content when path is
    // empty) as a browser plays it (GSM decoded to PCM), made as the
    // connection drains; null when the file cannot be opened. Default: the
    // file as it is.
    std::unique_ptr<body_source> (*playable_wav)(str const& path, str const& content) = nullptr;
    // An upload of an extension's recording by its key, and its deletion,
    // with the account's note of it (voicemail): the upload gives 1 when
    // stored, -1 when refused, 0 when the key names no recording or the data
    // is empty; the deletion says whether there was one. Default: nothing
    // changes.
    int (*mailbox_save_file)(int account, str const& key, str const& data) = nullptr;
    bool (*mailbox_remove_file)(int account, str const& key) = nullptr;
    // The statistics graphs as BMP images. Default: empty images.
    str (*performance_image)() = nullptr;
    str (*calls_image)(str const& trunk) = nullptr;
    str (*registrations_image)() = nullptr;
    str (*mos_image)() = nullptr;
    // The LDAP server over the connection's input. Default: the connection
    // is closed, for no LDAP peer is served.
    void (*process_ldap)(http_request& request) = nullptr;
    // A conference booking of the moderator (queues' setup_conference): its
    // row, 0 when refused. Default: none is made.
    int (*setup_conference)(str const& moderator, str const& room, str const& date, str const& start,
        str const& end, str const& name, str const& emails, str const& record, str const& mod_enter,
        str const& mod_exit) = nullptr;
    // A booking as a calendar entry to publish. Default: empty.
    str (*calendar_entry)(int row) = nullptr;
};

extern web_hooks web_services;

// A credential of the account (the login name as given) was refused, or
// proved: only these count toward the address black list, and a success
// forgets the failures against that account.
void web_authentication_result(str const& address, bool success, str const& user, char const* protocol = "http");

class session;

// What the page template's tags need of the accounts, the call statistics
// and the administration. Each is null until the start-up installs it; the
// tag then gives what is written beside it.
struct template_hooks {
    // A column of the extension an account names. Default: empty.
    str (*extension_parm)(int account, str const& column) = nullptr;
    // The account is an extension. Default: false.
    bool (*is_extension)(int account) = nullptr;
    // The enabled account of the alias name in the domain. Default: 0.
    int (*find_user)(int domain, str const& name) = nullptr;
    // The account's alias names, blank-separated. Default: empty.
    str (*alias_names)(int account) = nullptr;
    // Removes one alias row (and the account with its last). Default: nothing.
    void (*delete_user_alias)(int alias) = nullptr;
    // The account is logged in as an agent of a queue. Default: false.
    bool (*agent_logged_in)(int account) = nullptr;
    // Today's highest count of calls on the trunk / of registrations.
    // Default: 0.
    int (*calls_max)(str const& trunk) = nullptr;
    int (*registrations_max)() = nullptr;
    // The trunk's rate table as CSV text. Default: empty.
    str (*rate_table)(int trunk) = nullptr;
    // The trunk or address-book row of that id (decimal text), copied into
    // the session's variables of its form. Default: nothing changes.
    void (*load_trunk)(session& s, str const& id) = nullptr;
    void (*load_adrbook)(session& s, str const& id) = nullptr;
    // The domain of an account. Default: its `users` row's domain column.
    int (*account_domain)(int account) = nullptr;
    // The account's primary alias name. Default: empty.
    str (*canonical_user_name)(int account) = nullptr;
    // The domain's canonical name. Default: its `domains` row's name.
    str (*canonical_domain_name)(int domain) = nullptr;
    // Status figures of the lower servers. Default: 0 / empty.
    void (*call_counters)(int& calls, int& attempts) = nullptr;
    void (*email_counters)(int& sent, int& rejected, bool& alert) = nullptr;
    void (*packet_counters)(int& transmitted, int& received) = nullptr;
    int (*sip_threads)() = nullptr;
    int (*http_threads)() = nullptr;
    // The number of audio files held in memory. Default: 0.
    int (*audio_cached)() = nullptr;
    // The extended status texts (memory report, registrations held by the
    // SIP server, pending packets). Default: nothing is added.
    str (*meminfo)() = nullptr;
    str (*reg_ins_info)() = nullptr;
    str (*pending_packets)() = nullptr;
};

extern template_hooks template_services;
