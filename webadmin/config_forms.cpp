#include "webadmin/config_forms.h"

#include <arpa/inet.h>

#include <ctime>
#include <string>
#include <vector>

#include "callcontrol/blacklist.h"
#include "db/backup.h"
#include "db/config.h"
#include "db/languages.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "db/webpages.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "foundation/xml_utils.h"
#include "media/wavfile.h"
#include "security/certificates.h"
#include "web/dict.h"
#include "web/http.h"
#include "web/text_utils.h"
#include "webadmin/maintenance.h"
#include "webadmin/permission.h"

namespace {

str const c_dict("dict.txt");
str const c_moh_dir("audio_moh/");

str config_forms_field(form_fields const& fields, char const* name)
{
    auto const i = fields.find(str(name));
    return i == fields.end() ? str() : i->second;
}

str http_now() { return timezone_entry::get_http_time(static_cast<unsigned int>(time(nullptr))); }

// The `webpages` row of a page for a domain and user (empty: system-wide),
// created when missing; the content set last, which writes the row.
void store_webpage(str const& page, str const& domain, str const& user, str const& content)
{
    str const when = http_now();
    int row = 0;
    for (int r : webpages.search_list(webpage_name, page, 2147483647, 0, false))
        if (webpages.get(r, webpage_domain) == domain && webpages.get(r, webpage_user) == user) {
            row = r;
            break;
        }
    if (row == 0) {
        row = webpages.add_row(false);
        if (row == 0)
            return;
        webpages.set(row, webpage_name, page, false, false);
        webpages.set(row, webpage_domain, domain, false, false);
        webpages.set(row, webpage_user, user, false, false);
    }
    webpages.set(row, webpage_timestamp, when, false, false);
    webpages.set(row, webpage_editor, str(), false, false);
    webpages.set(row, webpage_content, content, true, true);
}

// A description file of the web directory, rewritten whole, and read at
// once by its reader.
void replace_description(ctrl_settings::setting name, str const& text, void (*reader)(str const&))
{
    str const file = ctrl_read_registry(name);
    if (!valid_page_name(file)) {
        log_msg(log_group::web, 2, str::sprintf("Description file name %s refused", str::arg_str(file)));
        return;
    }
    if (!text.write_file(http_root + file))
        log_msg(log_group::web, 2, str::sprintf("Could not replace %s", str::arg_str(file)));
    if (reader)
        reader(text);
}

str result_document(str const& content)
{
    str out("<?xml version=\"1.0\"?>\r\n<resultSet>");
    if (!content.empty())
        out += str("<content>") + xml_tree::txt2xml(content) + str("</content>");
    out += str("</resultSet>\r\n");
    return out;
}

// A plain file name for the music-on-hold folder: no directory part.
bool plain_file_name(str const& name)
{
    return valid_filename(name) && !name.contains_char('/') && !name.contains_char('\\') && !name.contains_char(':') &&
        name.strip(str::lws).length() == name.length();
}

} // namespace

bool valid_page_name(str const& name)
{
    if (!valid_filename(name) || name.contains_char('\\') || name.contains_char(':'))
        return false;
    str path;
    return inside_working_dir(name, path);
}

// ---- plug-and-play ----

void action_savepnp(form_request& q, str const&)
{
    for (auto const& [name, value] : q.fields) {
        int const row = pnp_parms.search(pnp_parm_name, name);
        if (row != 0)
            pnp_parms.set(row, pnp_parm_value, value, true, true);
    }
}

void action_loadcore(form_request& q, str const&)
{
    str const pnp = config_forms_field(q.fields, "pnp");
    if (!pnp.empty())
        replace_description(ctrl_settings::pnp_description, pnp, webadmin_services.read_pnp_description);
    str const rings = config_forms_field(q.fields, "ringtones");
    if (!rings.empty())
        replace_description(ctrl_settings::ring_description, rings, webadmin_services.read_ring_description);
}

// ---- templates and translations ----

void action_templates(form_request& q, str const&)
{
    if (!has_right(q.actor, web_right::system_admin))
        return;
    str const page = config_forms_field(q.fields, "page").strip(str::lws);
    if (!valid_page_name(page)) {
        log_msg(log_group::web, 2,
            str::sprintf("Template name refused (asked by %s)", str::arg_str(session_account_name(q.s))));
        return;
    }
    str const content = config_forms_field(q.fields, "content");
    store_webpage(page, config_forms_field(q.fields, "domain"), config_forms_field(q.fields, "user"), content);
    log_msg(log_group::web, 4,
        str::sprintf("Template %s stored by %s", str::arg_str(page), str::arg_str(session_account_name(q.s))));
    if (page == ctrl_read_registry(ctrl_settings::pnp_description)) {
        if (webadmin_services.read_pnp_description)
            webadmin_services.read_pnp_description(content);
    } else if (page == ctrl_read_registry(ctrl_settings::ring_description)) {
        if (webadmin_services.read_ring_description)
            webadmin_services.read_ring_description(content);
    }
}

void action_translation(form_request& q, str const&)
{
    if (!has_right(q.actor, web_right::system_admin))
        return;
    ajax_save_translation(config_forms_field(q.fields, "content"), config_forms_field(q.fields, "page"), config_forms_field(q.fields, "lang"));
}

str ajax_load_translation(str const& page, bool use_default, str const& language, int type)
{
    if (type != 0)
        return str();
    str text = use_default ? web_pages::get_default(c_dict) : web_pages::get_file(c_dict);
    str header = get_csv_line(text, '\t');
    get_csv_cell(header, '\t');
    get_csv_cell(header, '\t');
    int k = -1;
    for (int i = 0; !header.empty(); i++)
        if (get_csv_cell(header, '\t') == language) {
            k = i;
            break;
        }
    if (k < 0) {
        log_msg(log_group::web, 5, str::sprintf("Language %s not found in dictionary", str::arg_str(language)));
        return str();
    }
    str current, out;
    while (!text.empty()) {
        str line = get_csv_line(text, '\t');
        str const first = get_csv_cell(line, '\t');
        if (!first.empty())
            current = first;
        if (current != page)
            continue;
        str const item = get_csv_cell(line, '\t');
        if (item.empty())
            continue;
        str value;
        for (int i = 0; i <= k; i++)
            value = get_csv_cell(line, '\t');
        out += item + str(": ") + value + str("\r\n");
    }
    return result_document(out);
}

str ajax_load_template(int domain, int, str const& page, bool use_default, int type)
{
    if (domain != 0)
        return str("<?xml version=\"1.0\"?>\r\n<resultSet></resultSet>\r\n");
    if (type != 0 || !valid_page_name(page))
        return str();
    return result_document(use_default ? web_pages::get_default(page) : web_pages::get_file(page));
}

void ajax_save_translation(str const& content, str const& page, str const& language)
{
    std::map<str, str> posted;
    int const n = content.length();
    for (int a = 0; a < n;) {
        int b = a;
        while (b < n && content[b] != '\n')
            b++;
        str line = content.substr(a, b - a);
        a = b + 1;
        if (!line.empty() && line[line.length() - 1] == '\r')
            line = line.leftstr(line.length() - 1);
        int s = 0;
        while (s < line.length() && line[s] == ':')
            s++;
        line = line.substr(s);
        int const colon = line.find(str(":"));
        str const item = colon < 0 ? line : line.leftstr(colon);
        str text;
        if (colon >= 0) {
            int e = colon;
            while (e < line.length() && line[e] == ':')
                e++;
            text = line.substr(e).strip(str(" "));
        }
        if (item.empty())
            continue;
        posted[item] = text;
        set_lang_item(page, item, language, text);
    }

    str text = web_pages::get_file(c_dict);
    str const header_line = get_csv_line(text, '\t');
    str header = header_line;
    get_csv_cell(header, '\t');
    get_csv_cell(header, '\t');
    int columns = 0, k = -1;
    while (!header.empty()) {
        str const code = get_csv_cell(header, '\t');
        if (code.empty())
            break;
        if (code == language)
            k = columns;
        columns++;
    }
    if (k < 0) {
        log_msg(log_group::web, 5, str::sprintf("Language %s not found in dictionary", str::arg_str(language)));
        return;
    }
    str out = header_line + str("\r\n");
    str current;
    while (!text.empty()) {
        str const raw = get_csv_line(text, '\t');
        str line = raw;
        str const first = get_csv_cell(line, '\t');
        if (!first.empty())
            current = first;
        if (current != page) {
            out += raw + str("\r\n");
            continue;
        }
        str const item = get_csv_cell(line, '\t');
        // Written back quoted where needed, so that a cell stays one cell.
        out += get_csv_value(first, '\t') + str("\t") + get_csv_value(item, '\t');
        if (!item.empty()) {
            for (int i = 0; i < columns; i++) {
                str cell = get_csv_cell(line, '\t');
                if (i == k) {
                    auto const p = posted.find(item);
                    cell = p == posted.end() ? str() : p->second;
                }
                out += str("\t") + get_csv_value(cell, '\t');
            }
        }
        out += str("\r\n");
    }
    store_webpage(c_dict, str(), str(), out);
    if (ctrl_read_registry(ctrl_settings::write_dict) == "true")
        out.write_file(c_dict);
}

// ---- certificates ----

void action_importcert(form_request& q, str const&)
{
    str const type = config_forms_field(q.fields, "type").strip(str::lws);
    // Every refusal says so on the page, with its reason, and changes
    // nothing.
    auto refuse = [&q](char const* why, char const* message) {
        log_msg(log_group::web, 3, str("Certificate import refused: ") + str(why));
        note_form_done(q.s, message);
    };
    // The installation's own row is made at the first start and never
    // replaced from a form; other words would be stored but never used.
    if (type != certificate::c_server && type != certificate::c_client && type != certificate::c_domain) {
        refuse("unknown type", "msg_refused_cert_type");
        return;
    }
    str const pub = config_forms_field(q.fields, "public");
    str const priv = config_forms_field(q.fields, "private");
    certificate c;
    c.load_text(certificate::c_default, pub, priv);
    str const domain = c.get_domain();
    if (domain.empty()) {
        refuse("no certificate in the text", "msg_refused_cert_none");
        return;
    }
    bool const key_given = !priv.strip(str::lws).empty();
    // Named before the checks below, which would otherwise call it missing
    // or another certificate's.
    if (key_given && holds_ec_key(priv)) {
        refuse("an EC key", "msg_refused_cert_ec");
        return;
    }
    if (key_given && c.get_key_d().empty()) {
        refuse("the key cannot be read", "msg_refused_cert_unread");
        return;
    }
    // A certificate of this system's own needs its key: without it no
    // handshake could use it.
    if (type == certificate::c_domain && !key_given) {
        refuse("a domain certificate needs its key", "msg_refused_cert_no_key");
        return;
    }
    // A key given must be the certificate's, or every handshake would fail.
    if (key_given && !c.key_matches()) {
        refuse("the key does not belong to the certificate", "msg_refused_cert_key");
        return;
    }
    int row = certificates.search(certificate_subject, domain, certificate_type, type);
    if (row == 0) {
        row = certificates.add_row(false);
        if (row == 0)
            return;
        certificates.set(row, certificate_subject, domain, false, false);
    }
    certificates.set(row, certificate_private, priv, false, false);
    certificates.set(row, certificate_public, pub, false, false);
    certificates.set(row, certificate_type, type, true, true);
    load_certificates();
    log_msg(log_group::tls, 4,
        str::sprintf("Certificate for %s (%s) installed by %s", str::arg_str(domain), str::arg_str(type),
            str::arg_str(session_account_name(q.s))));
}

void action_deletecert(form_request& q, str const&)
{
    int const row = config_forms_field(q.fields, "deletecert").value();
    if (row <= 0 || !certificates.has_row(row))
        return;
    str const subject = certificates.get(row, certificate_subject);
    str const type = certificates.get(row, certificate_type);
    // Without its own key the system would have none to offer.
    if (subject.empty() || type == certificate::c_default)
        return;
    certificates.delete_row(row);
    load_certificates();
    log_msg(log_group::tls, 4,
        str::sprintf("Certificate for %s (%s) removed by %s", str::arg_str(subject), str::arg_str(type),
            str::arg_str(session_account_name(q.s))));
}

// ---- access list ----

namespace {

// The address of an access-list entry: exactly an IPv4 or IPv6 literal (in
// brackets too). The compact form reads any text, a host name or nothing as
// 0.0.0.0, which would allow every source.
str access_address(str const& text)
{
    str t = text.strip(str::lws);
    if (t.length() > 2 && t[0] == '[' && t[t.length() - 1] == ']')
        t = t.substr(1, t.length() - 2);
    std::string const plain(reinterpret_cast<char const*>(t.bytes()), size_t(t.length()));
    unsigned char bytes[16];
    if (inet_pton(AF_INET, plain.c_str(), bytes) == 1)
        return str(bytes, 4);
    if (inet_pton(AF_INET6, plain.c_str(), bytes) == 1)
        return str(bytes, 16);
    return str();
}

} // namespace

void action_addaccess(form_request& q, str const&)
{
    str const packed = access_address(config_forms_field(q.fields, "ip"));
    str const netmask = config_forms_field(q.fields, "netmask").strip(str::lws);
    int const prefix = netmask.is_number() ? int(netmask.value()) : -1;
    bool const allow = config_forms_field(q.fields, "type") == "true";
    if (prefix < 0 || !((packed.length() == 4 && prefix <= 32) || (packed.length() == 16 && prefix <= 128))) {
        refuse_form(q.s);
        return;
    }
    str const adr = utils::readable_ip(packed, true);
    str const mask = decimal(prefix);
    int row = accesslist.first(accesslist_adr, adr, accesslist_mask, mask);
    if (row == 0) {
        row = accesslist.add_row(false);
        if (row == 0) {
            refuse_form(q.s);
            return;
        }
        accesslist.set(row, accesslist_adr, adr, false, false);
        accesslist.set(row, accesslist_mask, mask, false, false);
    }
    access_filter_add(packed, prefix, allow);
    accesslist.set(row, accesslist_reason, str(), false, false);
    accesslist.set(row, accesslist_expires, str(), false, false);
    accesslist.set(row, accesslist_type, allow ? str("true") : str("false"), true, true);
}

void action_delaccess(form_request& q, str const&)
{
    if (!blacklist_lift(config_forms_field(q.fields, "da").value()))
        refuse_form(q.s);
}

// ---- music on hold ----

bool do_action_savemoh(session&, form_fields const& fields)
{
    str const name = config_forms_field(fields, "name");
    str const type = config_forms_field(fields, "type");
    str const file = config_forms_field(fields, "file").strip(str::lws);
    str const upload = config_forms_field(fields, "upload");
    if (name.empty() || type.empty())
        return false;
    int row = config_forms_field(fields, "moh").value();
    if (row > 0 && !mohs.has_row(row))
        return false;
    if (row <= 0) {
        row = mohs.add_row(false);
        if (row == 0)
            return false;
    }
    bool ok = true;
    mohs.set(row, moh_name, name, false, false);
    mohs.set(row, moh_type, type, false, false);
    str stored = mohs.get(row, moh_file);
    if (!upload.empty() && !file.empty()) {
        str const path = c_moh_dir + file;
        str inside;
        if (!plain_file_name(file) || !inside_working_dir(path, inside)) {
            log_msg(log_group::web, 3, str::sprintf("MoH: the file name %s is refused", str::arg_str(file)));
            ok = false;
        } else if (!is_mono_8k_wav_file(upload)) {
            log_msg(log_group::web, 5, str::sprintf("MoH: %s is not a wav file", str::arg_str(file)));
            ok = false;
        } else if (!upload.write_file(inside)) {
            log_msg(log_group::web, 2, str::sprintf("MoH: %s could not be written", str::arg_str(path)));
            ok = false;
        } else {
            stored = file;
            log_msg(log_group::web, 5, str::sprintf("MoH: %s is has been created on the PBX", str::arg_str(path)));
        }
    } else {
        if (!file.empty() && !plain_file_name(file)) {
            log_msg(log_group::web, 3, str::sprintf("MoH: the file name %s is refused", str::arg_str(file)));
            ok = false;
        } else {
            stored = file;
            log_msg(log_group::web, 5,
                str::sprintf("MoH: Please verify you have %s under audio_moh folder", str::arg_str(file)));
        }
    }
    mohs.set(row, moh_file, stored, false, false);
    mohs.set(row, moh_domain, config_forms_field(fields, "domain"), false, false);
    mohs.set(row, moh_string, get_moh_string(type, stored), true, true);
    return ok;
}

void load_session_with_moh(session& s, int id)
{
    bool const none = id <= 0 || !mohs.has_row(id);
    s.vars[str("moh_id")] = none ? str() : decimal(id);
    s.vars[str("moh_name")] = none ? str() : mohs.get(id, moh_name);
    s.vars[str("moh_type")] = none ? str() : mohs.get(id, moh_type);
    s.vars[str("moh_file")] = none ? str() : mohs.get(id, moh_file);
    s.vars[str("moh_domain")] = none ? str() : mohs.get(id, moh_domain);
}

void action_savemoh(form_request& q, str const&)
{
    bool const ok = do_action_savemoh(q.s, q.fields);
    // The page tells whether the upload went through.
    q.s.vars[str("moh_result")] = ok ? str("saved") : str("failed");
    log_msg(log_group::web, 4,
        str::sprintf("Music on hold %s saved by %s%s", str::arg_str(config_forms_field(q.fields, "name")),
            str::arg_str(session_account_name(q.s)), str::arg_cstr(ok ? "" : " (upload refused)")));
    load_session_with_moh(q.s, 0);
}

void action_deletemoh(form_request& q, str const&)
{
    int const row = config_forms_field(q.fields, "moh").value();
    if (row > 0 && mohs.has_row(row))
        mohs.delete_row(row);
    q.s.vars[str("moh_result")] = str();
    load_session_with_moh(q.s, 0);
}

void action_newmoh(form_request& q, str const&)
{
    q.s.vars[str("moh_result")] = str();
    load_session_with_moh(q.s, 0);
}

void action_editmoh(form_request& q, str const&)
{
    q.s.vars[str("moh_result")] = str();
    load_session_with_moh(q.s, config_forms_field(q.fields, "editmoh").value());
}
