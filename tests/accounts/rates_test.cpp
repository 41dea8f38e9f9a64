#include <string>
#include <vector>

#include "accounts/rates.h"
#include "tests/accounts/accounts_support.h"

namespace {

using namespace accounts_test;

class Rates : public Accounts {
protected:
    int d = 0;
    int trunk = 0;

    void SetUp() override
    {
        Accounts::SetUp();
        init_rate_table();
        d = domain("a.example");
        trunk = trunks.add_row(false);
        trunks.set(trunk, trunks_name, str("t"), false, false);
        trunks.set(trunk, trunks_domain, num(d), true, false);
    }

    std::vector<std::vector<std::string>> rows() const
    {
        std::vector<std::vector<std::string>> out;
        for (int r : rates.search_list(rate_trunk, num(trunk), 2147483647, 0, false))
            out.push_back({s(rates.get(r, rate_name)), s(rates.get(r, rate_prefix)), s(rates.get(r, rate_price)),
                s(rates.get(r, rate_period)), s(rates.get(r, rate_upfront))});
        return out;
    }
};

TEST_F(Rates, CsvLoadsValidRecordsAndWritesThemBack)
{
    rate::load_table(trunk,
        str("# Currency : EUR\r\nname,prefix,price,period,upfront\r\nLocal,+49,0.05,60,0.10\r\n"
            "\"Mobile, DE\",+4917,0.19\r\nNoPeriod,33,1,,0.5\r\n,.5,1\r\nBad,44,.5\r\nBad,44,5.\r\n"
            "Bad,44,abc\r\nBad,4 4,1\r\nNegative,45,-1\r\nTooFine,46,0.0000000001\r\nAll,*, 2 ,99999999\r\n"));
    std::vector<std::vector<std::string>> const expected = {
        {"Local", "+49", "0.05", "60", "0.10"},
        {"Mobile, DE", "+4917", "0.19", "", ""},
        {"NoPeriod", "33", "1", "", "0.5"},
        {"All", "*", "2", "", ""},
    };
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(s(trunks.get(trunk, trunks_currency)), "EUR");
    std::string const table = s(rate::get_table(trunk));
    EXPECT_EQ(table,
        "#Currency: EUR\r\nLocal,+49,0.05,60,0.10\r\n\"Mobile, DE\",+4917,0.19\r\nNoPeriod,33,1,,0.5\r\nAll,*,2\r\n");

    // What was written reads back the same.
    rate::clear_table(trunk);
    EXPECT_FALSE(rate::has_rate(trunk));
    rate::load_table(trunk, S(table));
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(s(rate::get_table(trunk)), table);

    // No currency line: USD.
    rate::clear_table(trunk);
    rate::load_table(trunk, str(""));
    EXPECT_EQ(s(trunks.get(trunk, trunks_currency)), "USD");
    EXPECT_FALSE(rate::has_rate(trunk));
}

TEST_F(Rates, LongestPrefixWinsThenTheStar)
{
    rate::load_table(trunk, str("one,1,0.01\ntwelve,12,0.12\n"));
    struct lookup {
        char const* number;
        char const* name;
    };
    std::vector<lookup> const without_star = {{"123", "twelve"}, {"13", "one"}, {"5", ""}, {"+123", ""}};
    for (auto const& c : without_star)
        EXPECT_EQ(s(rates.get(rate::get_rate(trunk, str(c.number)), rate_name)), c.name) << c.number;
    rate::load_table(trunk, str("rest,*,1\nglobal,+1,2\n"));
    std::vector<lookup> const with_star = {{"123", "twelve"}, {"5", "rest"}, {"+123", "global"}, {"", "rest"}};
    for (auto const& c : with_star)
        EXPECT_EQ(s(rates.get(rate::get_rate(trunk, str(c.number)), rate_name)), c.name) << c.number;
    EXPECT_EQ(s(rate::get_initial(rate::get_rate(trunk, str("12")))), "0.12");
    rate::load_table(trunk, str("up,7,0.5,60,1.25\n"));
    EXPECT_EQ(s(rate::get_initial(rate::get_rate(trunk, str("7")))), "1.75");
}

TEST_F(Rates, FixedPointArithmeticIsExactOrRefused)
{
    struct op {
        char const* a;
        char const* b;
        char const* sum;
        char const* difference;
    };
    std::vector<op> const cases = {
        {"1.5", "2.25", "3.75", "-1.25"},
        {"1", "2", "3", "-1"},
        {"1.50", "0.5", "2.00", "1.00"},
        {"10", "0.25", "10.25", "9.75"},
        {"0.2", "0.5", "0.7", "-1.7"},
        {"-1.7", "0.3", "0.0", "-1.4"},
        {"", "0.10", "0.10", "-1.90"},
        {"5", "", "5", "5"},
        {"1.2.3", "0", "1.2", "1.2"},
        {"999999999.999999999", "0.000000001", "", "999999999.999999998"},
        {"-999999999", "1", "-999999998", ""},
        {"1234567890", "1", "", ""},
        {"0.1234567890", "1", "", ""},
        {"1x", "1", "", ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(s(rate::float_add(str(c.a), str(c.b))), c.a[0] && c.b[0] ? c.sum : (c.a[0] ? c.a : c.b))
            << c.a << " + " << c.b;
        EXPECT_EQ(s(rate::float_sub(str(c.a), str(c.b))), c.difference) << c.a << " - " << c.b;
    }
    EXPECT_TRUE(rate::float_less(str("0.2"), str("0.5")));
    EXPECT_FALSE(rate::float_less(str("0.5"), str("0.5")));
    EXPECT_TRUE(rate::float_less(str("99999999999"), str("1"))) << "a refused difference counts as less";

    struct typed {
        char const* in;
        char const* stored;
    };
    std::vector<typed> const typed_amounts = {{"12", "12"}, {" 0.05 ", "0.05"}, {"-1.7", "-2.3"}, {"-0.5", "-1.5"},
        {"-3", "-3"}, {"1.", ""}, {".5", ""}, {"1.2.3", ""}, {"+1", ""}, {"", ""}, {"1e3", ""},
        {"0.0000000001", ""}, {"1000000000", ""}};
    for (auto const& t : typed_amounts)
        EXPECT_EQ(s(rate::normalize(str(t.in))), t.stored) << t.in;
}

TEST_F(Rates, CreditIsCheckedAndChargedOnTheRightCell)
{
    account const own = extension(d, {"40"});
    account const shared = extension(d, {"41"});
    users.set(own.user, users_credit, str("0.10"), true, false);
    EXPECT_FALSE(rate::enough_credit(own.user, str("0.25")));
    EXPECT_TRUE(rate::enough_credit(own.user, str("0.10")));
    EXPECT_TRUE(rate::enough_credit(own.user, str()));
    rate::charge_extension(own.user, str("0.25"));
    EXPECT_EQ(s(users.get(own.user, users_credit)), "-1.85");
    EXPECT_EQ(s(rate::float_add(users.get(own.user, users_credit), str("1.00"))), "0.85");

    // Without a credit of its own the account pays from its domain's.
    EXPECT_FALSE(rate::enough_credit(shared.user, str("0.01")));
    EXPECT_TRUE(rate::enough_credit(shared.user, str("0")));
    domains.set(d, domains_credit, str("1"), true, false);
    EXPECT_EQ(rate::periods_covered(shared.user, str("0.30")), 3);
    rate::charge_extension(shared.user, str("0.30"));
    EXPECT_EQ(s(domains.get(d, domains_credit)), "0.70");
    EXPECT_EQ(s(users.get(shared.user, users_credit)), "");

    // A credit the arithmetic cannot hold never passes and is not changed.
    users.set(own.user, users_credit, str("99999999999"), true, false);
    EXPECT_FALSE(rate::enough_credit(own.user, str("1")));
    rate::charge_extension(own.user, str("1"));
    EXPECT_EQ(s(users.get(own.user, users_credit)), "99999999999");
    EXPECT_EQ(rate::periods_covered(own.user, str("1")), 0);
    EXPECT_EQ(rate::periods_covered(own.user, str("0")), -1);

    // No account charged: no credit, and nothing written anywhere.
    EXPECT_FALSE(rate::enough_credit(0, str("0.01")));
    rate::charge_extension(0, str("0.01"));
    EXPECT_EQ(s(domains.get(d, domains_credit)), "0.70");
    EXPECT_FALSE(users.has_row(0));
}

TEST_F(Rates, AdviceOfChargeEscapesItsValues)
{
    EXPECT_EQ(s(rate::get_aoc(str("0.15"), str("E<U>R"))),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<aoc><aoc-d><charging-info>subtotal</charging-info>"
        "<recorded-charges><recorded-currency-units><currency-id>E&lt;U&gt;R</currency-id>"
        "<currency-amount>0.15</currency-amount></recorded-currency-units></recorded-charges>"
        "<billing-id>normal-charging</billing-id></aoc-d></aoc>");
}

} // namespace
