#include "voicemail/mailbox.h"

#include "db/loadsave.h"

// The names live with the domain export, which carries these files too.
str mailbox::get_personal_file(int account, str const& greeting) { return personal_greeting_file(account, greeting); }

str mailbox::get_name_file(int account) { return recorded_name_file(account); }
