#pragma once
// The lists of the domain and account pages: the account table of a domain
// with its paging links and optional columns, the domain table with its
// totals, and the registration table of an account. Every value from a row
// or a device lands escaped. Under ctrl_run_mutex.

#include <map>
#include <span>

#include "foundation/str.h"

class session;

// The rows of the current page of the session's domain ("domain", "skip")
// under the filter; pages and labels map an account type to its edit page
// ("-": none) and the label of its type.
str html_user_list(session const& s, std::map<str, str> const& pages, std::map<str, str> const& labels,
    str const& view_type);
// The header cells of the MAC, cell-phone and e-mail columns the domain shows.
str html_column_headers(session const& s, str const& page, int domain);
// Their dictionary items, in the page's own section, in column order.
std::span<char const* const> column_header_items();
// The "previous" and "next" links of the list under the filter.
str html_accounts_nav(session const& s, str const& page, str const& filter);

// One row per domain name and the status row with the totals.
str html_domain_list(str const& page, str const& goto_page, str const& edit_page, str const& lang);
str add_status_line(int domains, int accounts, int registrations, str const& lang);
// What deleting the domain name asks, in the page's words: the last name of
// a domain names all that goes with the domain.
str delete_name_question(int alias, str const& file, str const& lang);
// One option per domain name, sorted, each carrying its delete question.
str html_domain_name_choices(str const& file, str const& lang);

// The account's registrations and subscriptions; expired ones are deleted on
// the way. Empty when the account has none.
str get_regtable(int account, str const& page, str const& head1, str const& head2, str const& head3,
    str const& head4, str const& head5, str const& head6);

// Registers the tags of these lists with the page template engine.
void install_account_lists();
