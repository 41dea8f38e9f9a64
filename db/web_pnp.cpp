// Built-in files: provisioning templates and descriptions, time zones and the default archive.

#include "db/webpages.h"

void load_pnp()
{
    add_builtin("desk_common.cfg");
    add_builtin("desk_directory.xml");
    add_builtin("desk_mac.cfg");
    add_builtin("desk_mac.xml");
    add_builtin("dialplans.xml");
    add_builtin("pnp.xml");
    add_builtin("ringtones.xml");
    add_builtin("timezones.xml");
}
