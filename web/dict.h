#pragma once
// The translation dictionary: texts by file, item and language, loaded from
// "dict.txt". Used under ctrl_run_mutex (or before the threads start).

#include "foundation/gstrings.h"
#include "foundation/str.h"

// Loads the dictionary from the text of a dict.txt; gives the languages of
// its header, blank-separated, in column order.
str load_lang_dict(str const& text);
// The packed index; 0 when a name is unknown and lookup_only.
unsigned int get_lang_index(str const& file, str const& item, str const& language, bool lookup_only);
str lang_dict4(str const& file, str const& item, str const& language);
str lang_dict3(str const& file, str const& item, str const& language);
str lang_dict2(str const& file, str const& item, str const& language);
// Changes with every change of the dictionary: a text kept from it is good
// while the number is the same.
unsigned int lang_dict_generation();
// An icon of img/ with its text from the dictionary's item "icon_NAME" as
// alt and title, so that it reads in every language and to a screen reader.
str icon_img(char const* name, str const& language);
void set_lang_item(str const& file, str const& item, str const& language, str const& text);
void set_language(str const& available, str const& wanted, str& selected);
