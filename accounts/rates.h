#pragma once
// Per-trunk rate tables and prepaid credit. Rates are rows of `rates`; a
// trunk's table is edited as CSV text (name,prefix,price,period,upfront, and
// a "#Currency: XXX" comment line). Under ctrl_run_mutex.
//
// Amounts are decimal texts in the stored form: the integer part is the
// floor of the amount and the fraction is never negative, so "-1.7" stands
// for minus 0.3. The arithmetic is 64-bit fixed point with a bounded parse:
// at most 9 integer and 9 fraction digits. An amount outside that range, or
// text that is no amount, makes a result empty (refused) rather than wrong;
// credit checks treat a refused result as "not enough".

#include "foundation/str.h"

class rate {
public:
    static constexpr int max_integer_digits = 9;
    static constexpr int max_fraction_digits = 9;

    // Adds every valid record of the text as a rate of the trunk and sets the
    // trunk's currency ("USD" when the text names none). Prices and up-front
    // amounts are read as people write them ("-1.5" is minus one and a half)
    // and stored in the stored form; a negative or inexact price skips the
    // line. A period that is not a whole number of seconds from 1 to 86400 is
    // stored empty (60 seconds then).
    static void load_table(int trunk, str const& text);
    static void clear_table(int trunk);
    static str get_table(int trunk);
    static bool has_rate(int trunk);
    // The rate of the longest prefix of the number, else the trunk's "*"
    // rate, else 0.
    static int get_rate(int trunk, str const& number);
    // Price plus up-front amount.
    static str get_initial(int rate_row);
    // True when the account's credit (or its domain's, when its own cell is
    // empty) minus the amount is not negative; false when the arithmetic
    // refuses either value.
    static bool enough_credit(int account, str const& amount);
    // Takes the amount off that credit; the credit may go below zero. A
    // refused result leaves the credit as it was (and enough_credit false).
    static void charge_extension(int account, str const& amount);
    static str float_add(str const& a, str const& b);
    static str float_sub(str const& a, str const& b);
    // a < b; also true when the arithmetic refuses the difference.
    static bool float_less(str const& a, str const& b);
    // An amount as people write it (optional sign, digits, optional point
    // and digits, blanks around) in the stored form; empty when it is none
    // or out of range.
    static str normalize(str const& typed);
    // The advice-of-charge body; currency and amount escaped.
    static str get_aoc(str const& amount, str const& currency);
    // Whole periods of the price that the credit covers after the amount is
    // taken; -1 when the price is zero or nothing limits it, 0 when not
    // even one.
    static long long periods_covered(int account, str const& price);
};
