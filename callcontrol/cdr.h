#pragma once
// Call detail records: the CDR segments of a call object and its IVR CDR,
// the trunk and extension CDR rows, the CDR destinations of a domain (HTTP
// SOAP, e-mail, file, TCP template line), the CDR e-mails and the call
// quality score. Everything here runs under ctrl_run_mutex on the control
// timer thread; network and mail work is only queued.

#include "db/config.h"
#include "db/db.h"
#include "foundation/str.h"
#include "foundation/timestamp.h"

#include <vector>

// The completion of an outbound request: tag, two texts, status, body, text.
using cdr_completion = void (*)(str const&, str const&, str const&, int, str const&, str const&);

// What the CDR channels use of the subsystems above call control; the
// daemon's start-up installs them. Unset, that channel sends nothing.
struct cdr_services {
    // mgmt/cdr_delivery.h, which keeps a record until its listener took it
    // (the completion is not called): the POST of the document to the URL.
    void (*http_request)(str const& tag, str const& url, str const& method, str const& body, str const& headers,
        cdr_completion completion) = nullptr;
    // mgmt/cdr_delivery.h: the line to a TCP listener.
    void (*plain_request)(str const& tag, str const& address, str const& data, cdr_completion completion) = nullptr;
    // reports/image.h add_mos_point: draws the call into the MOS image.
    void (*add_mos_point)(int score, unsigned int start, unsigned int end, int domain, bool trunk) = nullptr;
};
inline cdr_services cdr_hooks;

// ---- segments and expiry ----

// Closes the call object's open segment and opens one of `type` ("dw",
// "dr", "dt"); the empty type ends the segments and writes the IVR CDR.
void begin_cdr_segment(int cobj, str const& type);
void write_ivr_cdr_record(int cobj);
// Deletes at most 25 of the oldest rows whose time column is older than the
// setting's duration (or empty).
void remove_expired_cdrs(ctrl_settings::setting keep, atimestamp const& now, table& cdrs, str const& time_column);

// ---- the values of one leg's CDR ----

struct cdr_values {
    str primary_call_id, sip_call_id, direction, direction_letter;
    str start, connect, end; // serialised atimestamps
    str from, to, leg_to, cmc, remote_party, local_party, cost, source_address, record_location, quality_report;
    str call_type, ivr_account, ivr_extension_name, language, termination_reason;
    str segment_start, duration_ivr, duration_ring, duration_hold; // cobjs ss, dw, dr, dh
    int extension = 0, trunk = 0, domain = 0, charged_account = 0;
    int talk_seconds = 0; // end minus connect in whole seconds; 0 without connect
    int mos = 127;
};
cdr_values gather_cdr_values(int cobj, int leg, atimestamp const& now);

// Writes and sends the leg's CDR; the leg row must still exist.
void send_leg_cdr(int cobj, int leg);
// The completion of the SOAP and TCP CDR requests: nothing of the answer is
// used.
void ignore_callback(str const&, str const&, str const&, int, str const&, str const&);

// ---- renderings ----

// YYYYMMDDhhmmss of the seconds in the zone (empty: the default zone).
str get_soap_time(unsigned int seconds, str const& zone);
// Sets an empty date to the local time text of now in the zone.
void format_date(str& date, str const& zone);
// The file name of a pattern: $c "cdr", $m the domain's name, $d the date,
// $h the hour, $$ "$"; any other code vanishes.
str generate_file_name(str const& pattern, str const& domain, str const& zone);
// The file of a "file" destination's pattern (possibly empty), kept below
// the working directory; empty when there is none or it would leave it.
str cdr_file_for(str const& pattern, int domain);
// The file line with its CR LF; empty for domain 0. A field that holds the
// separator, a quote, CR or LF is quoted with its quotes doubled.
str create_cdr_line(int domain, str const& primary_call_id, str const& sip_call_id, str const& from, str const& to,
    str const& direction_letter, str const& local_party, str const& remote_party, str const& ivr_extension_name,
    int trunk, str const& cost, str const& cmc, str const& start, str const& connect, str const& end,
    str const& record_location, str const& source_address, str const& quality_report, str const& call_type,
    str const& ivr_account);
bool write_cdr_to_file(str const& file_name, str const& line);
// Right-aligned in `width` columns, cut from the left; 0 leaves it alone.
str length_arg(str const& value, int width);
// The TCP line of a template, without line end and without CR or LF.
str cdr_template_line(str const& format, cdr_values const& v);
// The sns:CDR element (not yet in its envelope).
str cdr_soap_document(cdr_values const& v);
// H:MM:SS.
str duration_hhmmss(int seconds);
// Does the blank-separated destination list name a network destination
// (http, https or cdr)? Only the system administrator may set one.
bool cdr_list_has_network(str const& list);
// A network listener that a destination list names, as send_leg_cdr hands
// its records on: the URL of an HTTP(S) destination, the "host:port" of a
// TCP one.
struct cdr_listener {
    bool line = false; // TCP
    str target;
};
// The listeners of every domain's list and of setting soap_cdr_adr (named
// there even where every domain has a list of its own). Under
// ctrl_run_mutex.
std::vector<cdr_listener> cdr_network_listeners();

// ---- quality ----

// The MOS of an RFC 6035 report in tenths, 10 to 50; 127 without a value.
int get_mos_score(str const& report);

// ---- e-mails ----

// Sends the extension CDR e-mail of a cdre row to its extension.
void email_call_cdr(int row);
// Mails the extension the record of its last call; false when it has none.
bool email_last_call_cdr(int extension);
// Subject and text of the extension CDR e-mail of a cdre row.
str ext_cdr_email_subject(int row);
str ext_cdr_email_text(int row);
// Subject and text of the trunk CDR e-mail.
str trunk_cdr_email_subject(cdr_values const& v);
str trunk_cdr_email_text(cdr_values const& v, int mos_threshold);
// The multipart body: the text part (of that content type) and, when
// `second` is set, the quality report as a second part.
str cdr_email_body(str const& boundary, str const& text, str const& text_type, bool second, str const& report);
