// Built-in files: domain administrator pages.

#include "db/webpages.h"

void load_dom()
{
    add_builtin("dom_acclist.htm");
    add_builtin("dom_accounts.htm");
    add_builtin("dom_acd.htm");
    add_builtin("dom_userlist.csv");
    add_builtin("dom_adrbook.htm");
    add_builtin("dom_att.htm");
    add_builtin("dom_buttons_edit.htm");
    add_builtin("dom_buttons.htm");
    add_builtin("dom_callcard.htm");
    add_builtin("dom_callog.htm");
    add_builtin("dom_calls.htm");
    add_builtin("dom_conf.htm");
    add_builtin("dom_dialplan_edit.htm");
    add_builtin("dom_dialplans.htm");
    add_builtin("dom_ext.htm");
    add_builtin("dom_footer.htm");
    add_builtin("dom_header.htm");
    add_builtin("dom_help.htm");
    add_builtin("dom_hunt.htm");
    add_builtin("dom_index.htm");
    add_builtin("dom_ivrnode.htm");
    add_builtin("dom_orbit.htm");
    add_builtin("dom_ptt.htm");
    add_builtin("dom_settings.htm");
    add_builtin("dom_srvflag.htm");
    add_builtin("dom_status.htm");
    add_builtin("dom_trunk_edit.htm");
    add_builtin("dom_trunks.htm");
    add_builtin("dom_trunk_rates.htm");
}
