// Built-in files: e-mail and message templates.

#include "db/webpages.h"

void load_email()
{
    add_builtin("email_cdr.htm");
    add_builtin("email_queue.htm");
    add_builtin("email_conference.txt");
    add_builtin("email_confstat.htm");
    add_builtin("email_extstatus.htm");
    add_builtin("email_missed.htm");
    add_builtin("email_performance.htm");
    add_builtin("email_welcome.htm");
    add_builtin("email_voicemail.htm");
    add_builtin("email_mb_full.htm");
    add_builtin("email_black_call.htm");
    add_builtin("email_dom_black_call.htm");
    add_builtin("email_ivr_cdr.htm");
    add_builtin("email_usr_cdr.htm");
}
