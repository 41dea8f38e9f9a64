// Built-in files: provisioning templates and descriptions, time zones and the default archive.

#include "db/webpages.h"

void load_pnp()
{
    add_builtin("aastra_mac.txt");
    add_builtin("aastra.txt");
    add_builtin("dialplans.xml");
    add_builtin("kelo_k210.xml");
    add_builtin("kelo_k220.xml");
    add_builtin("kelo_k310.xml");
    add_builtin("kelo_k320.xml");
    add_builtin("kelo_k510.xml");
    add_builtin("kelo_k520.xml");
    add_builtin("kelo_k2_phone.xml");
    add_builtin("kelo_k2_keys.xml");
    add_builtin("kelo_k2_firmware.xml");
    add_builtin("kelo_k2_dialplan_short.xml");
    add_builtin("kelo_k2_dialplan_long.xml");
    add_builtin("kelo_k2_dialplan_row.xml");
    add_builtin("kelo_k2_gui_languages.xml");
    add_builtin("kelo_k2_web_languages.xml");
    add_builtin("kelo_k3_phone.xml");
    add_builtin("kelo_k3_keys.xml");
    add_builtin("kelo_k3_firmware.xml");
    add_builtin("kelo_k3_dialplan_short.xml");
    add_builtin("kelo_k3_dialplan_long.xml");
    add_builtin("kelo_k3_dialplan_row.xml");
    add_builtin("kelo_k3_gui_languages.xml");
    add_builtin("kelo_k3_web_languages.xml");
    add_builtin("kelo_k5_phone.xml");
    add_builtin("kelo_k5_keys.xml");
    add_builtin("kelo_k5_firmware.xml");
    add_builtin("kelo_k5_dialplan_short.xml");
    add_builtin("kelo_k5_dialplan_long.xml");
    add_builtin("kelo_k5_dialplan_row.xml");
    add_builtin("kelo_k5_gui_languages.xml");
    add_builtin("kelo_k5_web_languages.xml");
    add_builtin("pnp.xml");
    add_builtin("polycom_adrbook.xml");
    add_builtin("polycom_master.xml");
    add_builtin("polycom_phone.xml");
    add_builtin("polycom_sip.xml");
    add_builtin("ringtones.xml");
    add_builtin("sep_cnf.xml");
    add_builtin("sep_def.cnf");
    add_builtin("sep_sip.cnf");
    add_builtin("spa_1st.txt");
    add_builtin("spa_phone.txt");
    add_builtin("timezones.xml");
    add_builtin("tecomip2008.xml");
    add_builtin("default.tar");
    add_builtin("unidata_common.txt");
    add_builtin("unidata_mac.txt");
    add_builtin("yealink_common.txt");
    add_builtin("yealink_mac.txt");
}
