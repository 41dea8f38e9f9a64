#pragma once
// The system administrator's forms of stored configuration other than
// accounts and domains: plug-and-play parameters and descriptions, page
// templates and translations edited in the browser, certificates, the IP
// access list and the music-on-hold sources. Under ctrl_run_mutex.

#include "foundation/str.h"
#include "webadmin/actions.h"

void action_savepnp(form_request& q, str const& keyword);
void action_loadcore(form_request& q, str const& keyword);
void action_templates(form_request& q, str const& keyword);
void action_translation(form_request& q, str const& keyword);
void action_importcert(form_request& q, str const& keyword);
void action_deletecert(form_request& q, str const& keyword);
void action_addaccess(form_request& q, str const& keyword);
void action_delaccess(form_request& q, str const& keyword);
void action_savemoh(form_request& q, str const& keyword);
void action_deletemoh(form_request& q, str const& keyword);
void action_newmoh(form_request& q, str const& keyword);
void action_editmoh(form_request& q, str const& keyword);

// The music-on-hold form: "name", "type", "file", "domain", "moh" (the row,
// 0 for a new one) and "upload" (a WAV file's bytes). An upload is written
// to "audio_moh/" under the posted file name only when the name is a plain
// file name and the bytes are a WAV file that playback takes. False when
// the upload was refused or could not be written (the row is saved all the
// same, with its earlier file).
bool do_action_savemoh(session& s, form_fields const& fields);
// The form's session variables from a source (0: an empty form).
void load_session_with_moh(session& s, int id);

// The translation editor: the texts of a page in a language, one
// "item: text" line each; a web file as it stands; the edited texts back
// into the running dictionary and the stored "dict.txt". Empty answers for
// anyone but the system administrator (type 0).
str ajax_load_translation(str const& page, bool use_default, str const& language, int type);
str ajax_load_template(int domain, int user, str const& page, bool use_default, int type);
void ajax_save_translation(str const& content, str const& page, str const& language);

// A template name that stays inside the web store: a plain file name or a
// relative path of plain names (no "..", not absolute).
bool valid_page_name(str const& name);
