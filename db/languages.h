#pragma once
// Installed voice prompts by audio language, music-on-hold sources, and the
// settings as the administrator pages see them. The codec list lives with
// the settings (get_codec_list, db/config.h).

#include <map>
#include <set>

#include "foundation/str.h"

// "audio_<language>/<prompt>.wav" of every optional prompt found non-empty.
// Filled while the configuration loads, before the threads that read it run;
// read without a lock afterwards.
extern std::set<str> available_wavs;

// Probes every optional prompt of one audio language; the language scan of
// init_config calls it for every audio language it finds.
void check_lang_availability(str const& language);
void check_wav_availability(str const& name, str const& language);
// prompt is a bare name (mb_saved2) or a path whose second "/" field names
// the file ($a/mb_saved2.wav).
bool wav_available(str const& prompt, str const& language);

// The text stored in a mohs row's string column.
str get_moh_string(str const& type, str const& file);
// The music-on-hold source of a domain: its own choice when that row serves
// it, else the first source for all domains, else "moh.wav". Caller holds
// ctrl_run_mutex.
str get_moh_file(int domain);

// Every setting into a web session's variables, named like the setting (the
// unnamed one under the empty name). Takes the session's variables map. A
// secret setting (ctrl_setting_is_secret) never enters a session: its
// variable holds secret_mask when the secret is set, else the empty text; a
// form takes it write-only, and the mask or the empty text sent back means
// "unchanged".
void load_session_with_admin(std::map<str, str>& variables);
extern str const secret_mask;
// A column of an account's type table that holds a secret (passwords, PINs):
// a page shows it as secret_mask, and the mask sent back means "unchanged".
bool is_secret_account_column(str const& table_name, str const& column);
