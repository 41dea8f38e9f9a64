#include "media/prompt_lists.h"

#include "db/config.h"
#include "db/timezones.h"

str const c_bi("$a/bi_");
str const c_th_wav("th.wav");
str const c_bi_1n("$a/bi_1n.wav");
str const bi_and("$a/mb_and.wav");
str const bi_hundred("$a/bi_100.wav");
str const bi_thousand("$a/bi_1000.wav");
str const bi_2000("$a/bi_2000.wav");
str const bi_oclock("$a/bi_oclock.wav");
str const bi_am("$a/bi_am.wav");
str const bi_pm("$a/bi_pm.wav");
str const bi_today("$a/bi_today.wav");
str const bi_yesterday("$a/bi_yesterday.wav");
str const c_default_lang("$a");
str const c_bi_no_a("/bi_");
str const c_bi_star("/bi_star.wav");
str const c_bi_pound("/bi_pound.wav");
str const c_bi_plus("/bi_plus.wav");
str const c_bi_minus("/bi_minus.wav");
str const c_bi_dot("/bi_dot.wav");

namespace {

str number_prompt(int k) { return c_bi + str::sprintf("%d", str::arg_int(k)) + c_wav; }

str const& month_name(int index)
{
    static str const names[12] = {str("$a/bi_jan.wav"), str("$a/bi_feb.wav"), str("$a/bi_mar.wav"),
        str("$a/bi_apr.wav"), str("$a/bi_may.wav"), str("$a/bi_jun.wav"), str("$a/bi_jul.wav"), str("$a/bi_aug.wav"),
        str("$a/bi_sep.wav"), str("$a/bi_oct.wav"), str("$a/bi_nov.wav"), str("$a/bi_dec.wav")};
    return names[index >= 0 && index < 12 ? index : 0];
}

str local_time(atimestamp const& t, str const& zone)
{
    return timezone_entry::get_localtime(static_cast<unsigned int>(t.get_time()), zone);
}

// Year, month and day of a local-time text, as one comparable text.
str date_of(str const& local) { return local.get_field(0, ' ') + local.get_field(1, ' ') + local.get_field(2, ' '); }

// The same for the day before.
str previous_day(str const& local)
{
    int year = local.get_field(0, ' ').value(), month = local.get_field(1, ' ').value();
    int day = local.get_field(2, ' ').value() - 1;
    if (day < 1) {
        if (--month < 1) {
            month = 12;
            year--;
        }
        static int const days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        bool const leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        day = days[month - 1] + (month == 2 && leap ? 1 : 0);
    }
    return str::sprintf("%d%02d%02d", str::arg_int(year), str::arg_int(month), str::arg_int(day));
}

} // namespace

str ivr_number(int n)
{
    if (n < 0) {
        // The magnitude of the smallest int has no int: nothing follows.
        return bi_minus + str(" ") + (n == -2147483647 - 1 ? str() : ivr_number(-n));
    }
    if (n <= 23)
        return number_prompt(n);
    if (n <= 99) {
        int const u = n % 10, t = n - u;
        if (ctrl_read_registry(ctrl_settings::language_audio) == "de") {
            str out;
            if (u == 1)
                out = c_bi_1n + str(" ") + bi_and + str(" ");
            else if (u > 1)
                out = number_prompt(u) + str(" ") + bi_and + str(" ");
            return out + number_prompt(t);
        }
        return u > 0 ? number_prompt(t) + str(" ") + number_prompt(u) : number_prompt(t);
    }
    if (n <= 999) {
        int const h = n / 100, r = n % 100;
        str out = h == 1 ? bi_hundred : number_prompt(h) + str(" ") + bi_hundred;
        if (r > 0)
            out += str(" ") + ivr_number(r);
        return out;
    }
    if (n >= 2000 && n <= 2098)
        return n > 2000 ? bi_2000 + str(" ") + ivr_number(n - 2000) : bi_2000;
    if (n <= 999999) {
        int const k = n / 1000, r = n % 1000;
        str out = ivr_number(k) + str(" ") + bi_thousand;
        if (r > 0)
            out += str(" ") + ivr_number(r);
        return out;
    }
    return str();
}

str ivr_time(str const& time, str const& language)
{
    int const h = time.get_field(0, ':').value();
    int const m = time.get_field(1, ':').value();
    if (language == "de") {
        str out = ivr_number(h) + str(" ") + bi_oclock;
        if (m >= 1)
            out += str(" ") + ivr_number(m);
        return out;
    }
    int const hour = h == 0 ? 12 : h > 12 ? h - 12 : h;
    str out = ivr_number(hour) + str(" ");
    if (m == 0)
        out += bi_oclock;
    else if (m >= 1 && m <= 9)
        out += ivr_number(0) + str(" ") + ivr_number(m);
    else
        out += ivr_number(m);
    return out + str(" ") + (h > 11 ? bi_pm : bi_am);
}

str say_time(str const& local_time, str const& language) { return ivr_time(local_time.get_field(3, ' '), language); }

str ivr_time(atimestamp const& when, atimestamp const& now, str const& language, str const& time_zone)
{
    str const a = local_time(when, time_zone);
    str const b = local_time(now, time_zone);
    str const month = month_name(a.get_field(1, ' ').value() - 1);
    str const day = c_bi + str::sprintf("%d", str::arg_int(a.get_field(2, ' ').value())) + c_th_wav;
    if (a.get_field(0, ' ') != b.get_field(0, ' '))
        return month + str(" ") + day + str(" ") + ivr_number(a.get_field(0, ' ').value()) + str(" ") + bi_space
            + str(" ") + say_time(a, language);
    if (a.get_field(1, ' ') == b.get_field(1, ' ') && a.get_field(2, ' ') == b.get_field(2, ' '))
        return bi_today + str(" ") + say_time(a, language);
    // Yesterday is the calendar day before today's: on the day after a day
    // of 23 hours (daylight saving) "now minus 24 hours" lands two days back.
    if (previous_day(b) == date_of(a))
        return bi_yesterday + str(" ") + say_time(a, language);
    return month + str(" ") + day + str(" ") + bi_space + str(" ") + say_time(a, language);
}

str ivr_press(int digit)
{
    static str const* const keys[10] = {
        &c_press0, &c_press1, &c_press2, &c_press3, &c_press4, &c_press5, &c_press6, &c_press7, &c_press8, &c_press9};
    return digit < 0 || digit > 9 ? str() : *keys[digit];
}

str ivr_press(str const& key, str const& language)
{
    str const name = key == "#" ? str("pound") : key == "*" ? str("star") : key;
    if (language.empty())
        return str::sprintf("$a/bi_press_%s.wav", str::arg_str(name));
    return str::sprintf("audio_%s/bi_press_%s.wav", str::arg_str(language), str::arg_str(name));
}

str ivr_press(str const& key) { return ivr_press(key, str()); }

bool spellable(char c)
{
    return (c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+' || c == '-' || c == '.';
}

bool ivr_spellable(str const& text)
{
    if (text.empty())
        return false;
    for (int i = 0; i < text.length(); i++)
        if (!spellable(static_cast<char>(text[i])))
            return false;
    return true;
}

str ivr_spell(str const& text, str const& language)
{
    str const prefix = language.empty() ? c_default_lang : str("audio_") + language;
    str const lower = text.tolower();
    str out;
    for (int i = 0; i < lower.length(); i++) {
        char const c = static_cast<char>(lower[i]);
        if (!spellable(c))
            continue;
        if (!out.empty())
            out += ' ';
        out += prefix;
        switch (c) {
        case '*':
            out += c_bi_star;
            break;
        case '#':
            out += c_bi_pound;
            break;
        case '+':
            out += c_bi_plus;
            break;
        case '-':
            out += c_bi_minus;
            break;
        case '.':
            out += c_bi_dot;
            break;
        default:
            out += c_bi_no_a;
            out += c;
            out += c_wav;
        }
    }
    return out;
}

str ivr_spell(str const& text) { return ivr_spell(text, str()); }

str ivr_floating_point(str const& text)
{
    str const whole = text.get_field(0, '.');
    str const fraction = text.get_field(1, '.');
    if (fraction.empty())
        return ivr_number(whole.value());
    return ivr_number(whole.value()) + str(" ") + ivr_spell(str(".")) + str(" ") + ivr_number(fraction.value());
}

str ivr_spell_tel(str const& number)
{
    if (number.length() == 11 && number[0] == '1')
        return ivr_spell(number.substr(0, 4)) + str(" ") + bi_space + str(" ") + ivr_spell(number.substr(4, 3))
            + str(" ") + bi_space + str(" ") + ivr_spell(number.substr(7, 4));
    str out;
    str rest = number;
    while (!rest.empty()) {
        if (!out.empty())
            out += ' ';
        if (rest.length() <= 4) {
            out += ivr_spell(rest);
            break;
        }
        out += ivr_spell(rest.leftstr(3)) + str(" ") + bi_space;
        rest = rest.substr(3);
    }
    return out;
}
