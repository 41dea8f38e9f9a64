#pragma once
// Rates of trunks and prepaid credit, as outside-call placing reads them:
// whether a trunk has rates, the rate of a number, and whether an account's
// credit covers an amount. Amounts are decimal texts ("12", "0.05", "-1.7"
// for minus 0.3: the integer part is the floor, the fraction never
// negative); the arithmetic is exact in 64 bits and refuses what it cannot
// hold. Under ctrl_run_mutex.

#include "foundation/str.h"

class rate {
public:
    static bool has_rate(int trunk);
    // The rate row of the longest prefix of the number on the trunk, else
    // the trunk's "*" row; 0 when none.
    static int get_rate(int trunk, str const& number);
    // The account's credit (the domain's when the account has none) minus
    // the amount is not negative. An amount that is no amount never passes.
    static bool enough_credit(int account, str const& amount);
    // Empty when a side is no amount or the result is out of range.
    static str float_add(str const& a, str const& b);
    static str float_sub(str const& a, str const& b);
    static bool float_less(str const& a, str const& b);
};
