// Built-in files: user pages, the user portal, the operator monitor and the web attendant console.

#include "db/webpages.h"

void load_usr()
{
    add_builtin("usr_adrbook.htm");
    add_builtin("usr_conf.htm");
    add_builtin("usr_footer.htm");
    add_builtin("usr_header.htm");
    add_builtin("usr_index.htm");
    add_builtin("usr_lists.htm");
    add_builtin("usr_mailbox.htm");
    add_builtin("usr_settings.htm");
    add_builtin("usr_status.htm");
    add_builtin("usr_acd.htm");
    add_builtin("usr_buttons.htm");
    add_builtin("pac_adrbook.htm");
    add_builtin("pac_dnd.htm");
    add_builtin("pac_footer.htm");
    add_builtin("pac_header.htm");
    add_builtin("pac_login.htm");
    add_builtin("pac_logout.htm");
    add_builtin("pac_server_scripts.js");
    add_builtin("pac_settings.htm");
    add_builtin("pac_mailbox.htm");
    add_builtin("pac_missed.htm");
    add_builtin("pac_remote_call.htm");
    add_builtin("pac_callog.htm");
    add_builtin("pac_user.htm");
    add_builtin("usr_monitor.htm");
    add_builtin("wac.htm");
    add_builtin("monitor/monitor_wac.js");
    add_builtin("wac/js/library/jquery.js");
    add_builtin("wac/js/library/prototype.js");
}
