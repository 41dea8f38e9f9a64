// Built-in files: pages and language files of the Kelo desk phones.

#include "db/webpages.h"

void load_kelo()
{
    add_builtin("kelo/adrbook.xml");
    add_builtin("kelo/cell_include.xml");
    add_builtin("kelo/cell_number.xml");
    add_builtin("kelo/menu.xml");
    add_builtin("kelo/redirect_all.xml");
    add_builtin("kelo/redirect_busy.xml");
    add_builtin("kelo/redirect_noanswer.xml");
    add_builtin("kelo/missed.xml");
    add_builtin("kelo/gui_lang_EN.xml");
    add_builtin("kelo/web_lang_EN.xml");
    add_builtin("kelo/gui_lang_DE.xml");
    add_builtin("kelo/web_lang_DE.xml");
    add_builtin("kelo/gui_lang_IT.xml");
    add_builtin("kelo/web_lang_IT.xml");
    add_builtin("kelo/gui_lang_FR.xml");
    add_builtin("kelo/web_lang_FR.xml");
    add_builtin("kelo/gui_lang_NL.xml");
    add_builtin("kelo/web_lang_NL.xml");
    add_builtin("kelo/gui_lang_RU.xml");
    add_builtin("kelo/web_lang_RU.xml");
    add_builtin("kelo/gui_lang_TR.xml");
    add_builtin("kelo/web_lang_TR.xml");
}
