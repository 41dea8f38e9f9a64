#pragma once
// Prompt lists for values: numbers, clock times, dates, key instructions and
// spelled texts, as blank-separated audio items ("$a/" is the call's
// language, expanded when the list is played). Pure functions of their
// arguments and of the system's prompt language.

#include "foundation/gstrings.h" // bi_minus, bi_space, c_wav, c_press0 ...
#include "foundation/str.h"
#include "foundation/timestamp.h"

extern str const c_bi, c_th_wav, c_bi_1n, bi_and, bi_hundred, bi_thousand, bi_2000, bi_oclock, bi_am, bi_pm, bi_today,
    bi_yesterday, c_default_lang, c_bi_no_a, c_bi_star, c_bi_pound, c_bi_plus, c_bi_minus, c_bi_dot;

// The spoken number: -999999 to 999999, years 2000 to 2098 as
// "two thousand" and the rest; German order ("five and twenty") when the
// system's prompt language is "de". Empty beyond a million.
str ivr_number(int n);
// "hh:mm[:ss]": the 24-hour clock in German, else the 12-hour clock with
// am/pm.
str ivr_time(str const& time, str const& language);
// The clock time of a local-time text "year MM DD hh:mm:ss weekday".
str say_time(str const& local_time, str const& language);
// When, relative to now in the zone: "today", "yesterday", the month and
// day, and the year when it is another year.
str ivr_time(atimestamp const& when, atimestamp const& now, str const& language, str const& time_zone);
// "press <digit>" for 0 to 9, empty for anything else.
str ivr_press(int digit);
// "press <key>" for any key name ("#" is pound, "*" star); with a language
// from that language's folder.
str ivr_press(str const& key, str const& language);
str ivr_press(str const& key);
// The digits, *, #, +, - and . of the text, one item each; anything else is
// left out.
str ivr_spell(str const& text, str const& language);
str ivr_spell(str const& text);
bool spellable(char c);
bool ivr_spellable(str const& text);
// "3.05": three, dot, five (the fraction is read as a whole number).
str ivr_floating_point(str const& text);
// A telephone number in groups with pauses: 1 NPA NXX XXXX as 4-3-4, else
// threes with a last group of up to four.
str ivr_spell_tel(str const& number);
