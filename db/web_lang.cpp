// Built-in files: translation dictionary and help links.

#include "db/webpages.h"

void load_lang()
{
    add_builtin("dict.txt");
    add_builtin("helplinks.txt");
}
