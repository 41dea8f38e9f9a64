// What the caller of an attendant hears in each state, and the notice the
// called extension hears about an anonymous caller.
#include "accounts/domain.h"
#include "accounts/registration.h"
#include "callcontrol/calls.h"
#include "callcontrol/dialog_reports.h"
#include "callcontrol/soap_dialog.h"
#include "db/config.h"
#include "db/loadsave.h"
#include "db/tables.h"
#include "features/attendant.h"
#include "features/attendant_states.h"
#include "features/screening.h"
#include "features/srvflag.h"
#include "foundation/gstrings.h"
#include "foundation/trace.h"
#include "foundation/utils_net.h"
#include "media/prompt_lists.h"

using namespace attendant_names;

namespace {

// Any public address: the route towards it names the address the system
// is reached by.
str const c_outside_address("198.51.100.1");

str const* const inputs[10] = {&attendants_input_0, &attendants_input_1, &attendants_input_2, &attendants_input_3,
    &attendants_input_4, &attendants_input_5, &attendants_input_6, &attendants_input_7, &attendants_input_8,
    &attendants_input_9};
str const* const prompts[10] = {&attendants_prompt_0, &attendants_prompt_1, &attendants_prompt_2, &attendants_prompt_3,
    &attendants_prompt_4, &attendants_prompt_5, &attendants_prompt_6, &attendants_prompt_7, &attendants_prompt_8,
    &attendants_prompt_9};
str const* const gaps[10] = {&attendants_gap_0, &attendants_gap_1, &attendants_gap_2, &attendants_gap_3,
    &attendants_gap_4, &attendants_gap_5, &attendants_gap_6, &attendants_gap_7, &attendants_gap_8, &attendants_gap_9};
str const* const greetings[5][2] = {{&attendants_wavfile_1, &attendants_condition_1},
    {&attendants_wavfile_2, &attendants_condition_2}, {&attendants_wavfile_3, &attendants_condition_3},
    {&attendants_wavfile_4, &attendants_condition_4}, {&attendants_wavfile_5, &attendants_condition_5}};

// Appends the items, each after one blank (none before the first).
void add(str& list, str const& item)
{
    if (item.empty())
        return;
    if (!list.empty())
        list += " ";
    list += item;
}

bool has_callingcards(int domain)
{
    return users.count(users_domain, cobj_decimal(domain), users_type_name, str("callingcards")) > 0;
}

} // namespace

str get_gap_time(str const& gap)
{
    switch (gap.empty() ? 2 : gap.value()) {
    case 0:
        return bi_spaceh;
    case 1:
        return bi_space;
    case 2:
        return bi_space2;
    case 3:
        return bi_space2 + " " + bi_space;
    case 4:
        return bi_space2 + " " + bi_space2;
    case 5:
        return bi_space2 + " " + bi_space2 + " " + bi_space;
    default:
        return bi_space2;
    }
}

str input_prompt(int cobj, int row, str const& prompt_column, str const& input_column, str const& gap_column)
{
    str input = attendants.get(row, input_column);
    if (!input.empty() && input[input.length() - 1] == '#')
        input = input.leftstr(input.length() - 1);
    if (input.empty())
        return str();
    str const prompt = attendants.get(row, prompt_column);
    if (prompt == attendant::c_input_lang && input.length() == 1) {
        str const second = attendants.get(row, attendants_second_lang);
        if (second.empty())
            return str();
        str const first = attendants.get(row, attendants_first_lang);
        str offered = second;
        if (cobjs.get(cobj, cobj_lang) == second)
            offered = first.empty() ? second : first;
        str const folder = str("audio_") + offered;
        str const file = folder + bi_for_language.substr(2);
        return str(" ") + file + " " + ivr_press(input, offered);
    }
    if (prompt.empty())
        return str();
    return str::sprintf(" %s $a/%s.wav %s", get_gap_time(attendants.get(row, gap_column)), prompt, ivr_spell(input));
}

bool check_wavfile(int domain, int row, str const& file_column, str const& flag_column, str& file)
{
    str const value = attendants.get(row, file_column);
    if (value.empty())
        return false;
    if (flag_column.empty()) {
        file = value;
        return true;
    }
    str const flag = attendants.get(row, flag_column);
    if (flag.empty())
        return false;
    int const account = find_user(domain, flag, false);
    if (account == 0 || get_flag_state(account) != "true")
        return false;
    file = value;
    return true;
}

str attendant::attendant_column(str const& column) const { return attendants.get(attendant_row, column); }

str attendant::greeting_list()
{
    str file;
    bool found = false;
    for (auto const& g : greetings)
        if (check_wavfile(domain, attendant_row, *g[0], *g[1], file)) {
            found = true;
            break;
        }
    if (!found)
        found = check_wavfile(domain, attendant_row, attendants_wavfile_0, str(), file);
    if (!found && attendant_column(attendants_play_def) != "false") {
        str const def = attendant_column(attendants_def_file);
        file = def.empty() ? aa_welcome : str("$a/") + def;
        found = true;
    }
    if (!found)
        return str(" ") + bi_spaceh;
    return file + " " + get_gap_time(attendant_column(attendants_def_gap));
}

str attendant::menu_list()
{
    str list;
    if (attendant_column(attendants_say_enter_extension) != "false")
        list = attendant_column(attendants_completion) == c_pounds ? aa_ask_extension_pound : aa_ask_extension;
    for (int i = 0; i < 10; i++)
        list += input_prompt(cobj, attendant_row, *prompts[i], *inputs[i], *gaps[i]);
    str const trigger = attendant_column(attendants_name_trigger);
    if (attendant_column(attendants_say_dial_by_name) != "false" && !trigger.empty())
        list += str(" ") + bi_space + " " + aa_dial_name_prompt + " " + ivr_spell(trigger);
    if (attendant_column(attendants_say_stay_in_line) != "false" && attendant_column(attendants_timeout).is_number() &&
        !attendant_column(attendants_operator).get_field(0, ' ').empty())
        list += str(" ") + bi_space + " " + aa_general_assistance;
    return list + " " + bi_space2;
}

// The recorded name of an extension that uses it; else its number spelled
// (or, for a list of names, its canonical name spelled).
str attendant::name_of(int account, bool spell_canonical)
{
    if (is_extension(account) && get_extension_parm(account, extensions_name_use).icmp("true"))
        return recorded_name_file(account);
    return ivr_spell(spell_canonical ? get_canonical_user_name(account) : digits);
}

attendant::cell_options attendant::offered_cell_options() { return {has_callingcards(domain), has_mailbox(target)}; }

str attendant::cell_menu_list()
{
    cell_options const o = offered_cell_options();
    int n = 1;
    str list = aa_outbound + " " + ivr_press(n++);
    if (o.callback)
        list += str::sprintf(" %s %s", aa_recv_cb, ivr_press(n++));
    if (o.mailbox)
        list += str::sprintf(" %s %s", aa_goto_mailbox, ivr_press(n++));
    list += str::sprintf(
        " %s %s", users.get(target, users_credit).empty() ? aa_goto_attendant : aa_check_credit, ivr_press(n++));
    return list + " " + bi_space5;
}

str attendant::get_audio_list()
{
    if (state == state_answer_wait) {
        int const seconds = attendant_column(attendants_answer_wait).value();
        if (seconds >= 1) {
            arm(str("wait"), seconds * 1000, str());
            return get_ringback_file(target);
        }
        arm(str("wait"), 1000, str());
        return c_file_noise;
    }
    if (state == state_welcome)
        return greeting_list();
    if (state == state_ask_extension)
        return menu_list();
    if (state == state_wait_digits || state == state_ask_record || state == state_connected ||
        state == state_special_code)
        return str();
    if (state == state_say_extension) {
        str list = aa_say_extension;
        if (target != 0)
            add(list, name_of(target, false));
        return list;
    }
    if (state == state_ringing)
        return get_ringback_file(target);
    if (state == state_redirecting)
        return c_file_redirecting;
    if (state == state_noise)
        return c_file_noise;
    if (state == state_busy)
        return aa_busy + " " + bi_space5;
    if (state == state_blocked)
        return aa_blocked + " " + aa_try_valid + " " + bi_space5;
    if (state == state_no_answer)
        return aa_no_answer + " " + bi_space5;
    if (state == state_ask_callback || state == state_ask_callback2) {
        // Each offer names its key: "1" asks for the call-back, "2" records.
        str list = (state == state_ask_callback ? aa_busy : aa_no_answer) + " " + bi_space + " " + aa_receive_callback +
            " " + ivr_press(1);
        if (has_mailbox(target))
            list += str(" ") + aa_leave_message + " " + ivr_press(2);
        return list + " " + bi_space5;
    }
    if (state == state_callback_active)
        return bi_active;
    if (state == state_not_existing || state == state_name_not_existing)
        return aa_not_existing + " " + bi_space2;
    if (state == state_permission_denied)
        return ex_permission + " " + bi_space2;
    if (state == state_search_name)
        return aa_enter_name + " " + bi_space5;
    if (state == state_select_name) {
        str list;
        for (int i = 0;; i++) {
            int const account = name_matches.get_field(i, ' ').value();
            if (account == 0)
                break;
            if (i > 0)
                add(list, bi_space);
            add(list, aa_for);
            add(list, name_of(account, true));
            add(list, ivr_press(i + 1));
        }
        add(list, bi_space5);
        return list;
    }
    if (state == state_ask_prompt)
        return aa_say_name + " " + mb_beep;
    if (state == state_ask_ext || state == state_ask_ext2)
        return pb_hold + " " + bi_space5;
    if (state == state_cell_calling)
        return cell_menu_list();
    if (state == state_read_balance)
        return str::sprintf("%s %s", ex_your_credit, ivr_floating_point(users.get(target, users_credit)));
    if (state == state_cell_pin)
        return ex_enter_access_code + " " + bi_space2;
    if (state == state_cell_wrong_pin)
        return ex_wrong_pin_try_again + " " + bi_space2;
    if (state == state_say_ip) {
        str list = aa_your_ip_is;
        str const address = utils::get_ip_adr(c_outside_address);
        for (int i = 0; i < 4; i++) {
            if (i > 0)
                list += str(" ") + bi_dot;
            list += str(" ") + ivr_number(address.get_field(i, '.').value());
        }
        return list + " " + bi_space5;
    }
    if (state == state_say_version)
        return ivr_spell(str(TOLMUND_VERSION));
    if (state == state_say_restore)
        return c_file_dingdong;
    log_msg(log_group::app, 0, str::sprintf("Attendant: Illegal state %s", state));
    return str();
}

str attendant::get_audio_list_ext()
{
    if (state != state_ask_ext && state != state_ask_ext2)
        return str();
    return aa_incoming_anonymous + " " + name_file + " " + aa_trying_to_reach + " " + aa_incoming_options + " " +
        bi_space5;
}

bool attendant::play_next_ext_file(int l, str const& list)
{
    soap_dialog_state_entry_output(
        l, legs.get(l, leg_call_id), list, false, true, false, str(), true, 200, str("Ok"), str(), false);
    return true;
}
