#include "callcontrol/dialog.h"

#include "accounts/colines.h"
#include "accounts/domain.h"
#include "accounts/pending.h"
#include "accounts/registration.h"
#include "accounts/report_hooks.h"
#include "callcontrol/pending.h"
#include "callcontrol/trunk_lines.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils_text.h"

namespace {

bool line_free_for(int line, str const& excluded_type)
{
    if (colines.get(line, coline_leg).value() != 0 || colines.get(line, coline_type) == excluded_type)
        return false;
    return colines.get(line, coline_seized_user).empty() || check_if_seize_expired(line);
}

void all_lines_busy(int trunk)
{
    if (trunks.get(trunk, trunks_type) == trunks_type_register && trunks.get(trunk, trunks_send_email) != "true")
        return;
    str lines, permission;
    get_co_lines(trunk, lines, permission);
    report_admin_email(ctrl_settings::email_coline_allocation,
        str::sprintf("CO-line allocation failed on trunk %s", trunks.get(trunk, trunks_name)),
        utils::line_wrap(str::sprintf("All lines %s are busy. This is a notification email. Do not reply.", lines), 72),
        str());
}

} // namespace

void clear_coline(int leg)
{
    int const line = colines.search(coline_leg, decimal(leg));
    if (line == 0)
        return;
    colines.set(line, coline_leg, str(), true, false);
    // The phones that show the line see it free.
    notify_dialog(coline_account(line), 0);
}

bool search_free_trunkline(int trunk, str const& excluded_type, int& line, int account, str const& name)
{
    line = 0;
    std::set<int> const lines = colines.search_list(coline_trunk, decimal(trunk), 2147483647, 0, false);
    if (lines.empty())
        return true;
    if (account != 0) {
        // A line seized on another trunk, or one that carries a call, would
        // put this call on a line it does not run on.
        int const seized = colines.search(coline_seized_user, decimal(account));
        if (seized != 0 && lines.count(seized) && colines.get(seized, coline_leg).value() == 0 &&
            !check_if_seize_expired(seized)) {
            line = seized;
            return true;
        }
    }
    if (!name.empty()) {
        // The name comes from a request URI: it may choose among this
        // trunk's free lines, nothing more.
        int const domain = trunks.get(trunk, trunks_domain).value();
        int const alias = user_alias.search(user_alias_name, name, user_alias_domain, decimal(domain));
        int const user = user_alias.get(alias, user_alias_user).value();
        if (alias != 0 && users.get(user, users_disabled) != "true" && users.get(user, users_type_name) == "colines") {
            int const named = users.get(user, users_type_index).value();
            if (lines.count(named) && line_free_for(named, excluded_type)) {
                line = named;
                return true;
            }
        }
    }
    for (int l : lines)
        if (line_free_for(l, excluded_type)) {
            line = l;
            return true;
        }
    all_lines_busy(trunk);
    return false;
}

bool check_if_seize_expired(int line)
{
    rtimestamp const stamp(colines.get(line, coline_seized_timestamp));
    long long const timeout = ctrl_read_registry(ctrl_settings::seize_timeout).value();
    long long const elapsed = rtimestamp::now_precise().diff_ticks(stamp) / 1000000000LL;
    if (elapsed <= timeout && elapsed >= 0)
        return false;
    button_release_shared(line);
    return true;
}

void process_co_lines()
{
    for (int l : colines.search_unequal(coline_seized_user, str()))
        check_if_seize_expired(l);
}

bool try_failover(int trunk, int code, str const& number)
{
    str const mode = trunks.get(trunk, trunks_failover);
    bool over = false;
    if (mode == "always")
        over = true;
    else if (mode == "only_5xx")
        over = code >= 500 || code == 408;
    else if (mode == "except_busy")
        over = code != 486;
    if (over)
        send_failover_email(trunk, code, number);
    return over;
}

void send_failover_email(int trunk, int code, str const& number)
{
    int const domain = trunks.get(trunk, trunks_domain).value();
    str const language = get_domain_language(domain);
    str const subject = str::sprintf("%s %s@%s %s %d", report_translate(str("trunk_fail_subj1"), language),
        trunks.get(trunk, trunks_name), get_canonical_domain_name(domain),
        report_translate(str("trunk_fail_subj2"), language), code);
    str const body = str::sprintf("%s %s %s", report_translate(str("trunk_fail_body1"), language), number,
        report_translate(str("trunk_fail_body2"), language));
    report_admin_email(ctrl_settings::email_trunk_failover, subject, utils::line_wrap(body, 72), str());
}
