// Built-in files: system administrator pages, the login page and the shared scripts.

#include "db/webpages.h"

void load_reg()
{
    add_builtin("reg_callog.htm");
    add_builtin("reg_calls.htm");
    add_builtin("reg_calls_raw.htm");
    add_builtin("reg_certificate.htm");
    add_builtin("reg_domains.htm");
    add_builtin("reg_edit_domain.htm");
    add_builtin("reg_footer.htm");
    add_builtin("reg_header.htm");
    add_builtin("reg_help.htm");
    add_builtin("reg_index.htm");
    add_builtin("reg_logfile.htm");
    add_builtin("reg_moh.htm");
    add_builtin("reg_settings.htm");
    add_builtin("reg_status.htm");
    add_builtin("favicon.ico");
    add_builtin("remote_call.htm");
    add_builtin("style.css");
    add_builtin("login.htm");
    add_builtin("reg_system.htm");
    add_builtin("reg_access.htm");
    add_builtin("reg_email.htm");
    add_builtin("reg_texts.htm");
    add_builtin("client_side_scripts.js");
    add_builtin("key_grid.js");
    add_builtin("robots.txt");
    add_builtin("reg_plug_ip.htm");
}
