#pragma once
// The brand: the texts that stand as defaults of the six brand settings, and
// the logo image.

#include "db/config.h"
#include "foundation/str.h"

class oem {
public:
    // The brand default of app_login_text, app_footer, app_link, app_help,
    // app_user_agent or app_product; empty for every other setting.
    static str get_default(ctrl_settings::setting id);
    // The logo, a GIF image of 27072 bytes; every call shares one buffer.
    static str get_logo();
};
