#include "db/oem.h"

#include <cstring>

#include "db/builtin_scramble.h"
#include "db/webpages.h"

namespace {

// The short name the product goes by on every page and in every SIP message.
#define BRAND_NAME "Tolmund"
#define BRAND_SITE "http://www.tolmund.net/"

constexpr char logo_name[] = "img/l11.gif";

} // namespace

str oem::get_default(ctrl_settings::setting id)
{
    switch (id) {
    case ctrl_settings::app_login_text:
        return str(BRAND_NAME);
    case ctrl_settings::app_footer:
        return str("&copy; The " BRAND_NAME " developers &middot; <a href=\"" BRAND_SITE
                   "\" target=\"_blank\">www.tolmund.net</a>");
    case ctrl_settings::app_link:
        return str(BRAND_SITE);
    case ctrl_settings::app_help:
        return str("http://help.tolmund.net/");
    case ctrl_settings::app_user_agent:
        return str(BRAND_NAME "-PBX");
    case ctrl_settings::app_product:
        return str(BRAND_NAME " PBX");
    default:
        return str();
    }
}

str oem::get_logo()
{
    // The logo is the built-in "img/l11.gif". Its bytes are plain once the
    // file store has registered them; before that a copy is restored here, so
    // the logo never depends on the order of start-up.
    static str const logo = [] {
        builtin_blob const* b = find_builtin(logo_name);
        if (!b)
            return str();
        str bytes;
        unsigned char* p = bytes.writable(b->size);
        memcpy(p, b->data, b->size);
        if (web_pages::the_dict.find(str(logo_name)) == web_pages::the_dict.end())
            builtin_scramble(p, b->size);
        return bytes;
    }();
    return logo;
}
