#pragma once
// The attendant's stored states and prompt files, shared by its handlers.

#include "foundation/str.h"

namespace attendant_names {

// A timeout that never runs out: the forwarding or mailbox it stands for is off.
inline constexpr int no_timer = 100000;

// The named timers of the ringing steps.
inline str const timer_mailbox("mailbox");
inline str const timer_extension("extension");
inline str const timer_noanswer("noanswer");
inline str const timer_cell("cell");

inline str const state_welcome("welcome");
inline str const state_ask_extension("ask_extension");
inline str const state_wait_digits("wait_digits");
inline str const state_say_extension("say_name");
inline str const state_noise("noise");
inline str const state_ringing("ringing");
inline str const state_redirecting("redirecting");
inline str const state_busy("busy");
inline str const state_blocked("blocked");
inline str const state_no_answer("no_answer");
inline str const state_not_existing("not_existing");
inline str const state_name_not_existing("name_not_existing");
inline str const state_search_name("search_name");
inline str const state_select_name("select_name");
inline str const state_ask_prompt("ask1");
inline str const state_ask_record("ask2");
inline str const state_ask_ext("ask3");
inline str const state_ask_ext2("ask4");
inline str const state_connected("connected");
inline str const state_ask_callback("ask_cb");
inline str const state_ask_callback2("ask_cb2");
inline str const state_callback_active("callback_active");
inline str const state_say_ip("say_ip");
inline str const state_say_version("say_ver");
inline str const state_say_restore("restore");
inline str const state_special_code("special");
inline str const state_cell_calling("cell_calling");
inline str const state_read_balance("read_balance");
inline str const state_permission_denied("pdenied");
inline str const state_answer_wait("wait");

inline str const aa_welcome("$a/aa_welcome_auto.wav");
inline str const aa_ask_extension("$a/aa_enter_extension_number.wav");
inline str const aa_ask_extension_pound("$a/aa_enter_extension_number_pound.wav");
inline str const aa_say_extension("$a/aa_say_extension.wav");
inline str const aa_busy("$a/aa_busy_callback.wav");
inline str const aa_no_answer("$a/aa_no_answer.wav");
inline str const aa_not_existing("$a/aa_not_existing.wav");
inline str const ex_permission("$a/ex_permission.wav");
inline str const aa_blocked("$a/aa_no_anonymous.wav");
inline str const aa_enter_name("$a/aa_enter_first_name.wav");
inline str const aa_say_name("$a/aa_say_name.wav");
inline str const aa_incoming_anonymous("$a/aa_incoming_anonymous.wav");
inline str const aa_incoming_options("$a/aa_incoming_options.wav");
inline str const aa_receive_callback("$a/aa_receive_callback.wav");
inline str const bi_active("$a/bi_active.wav");
inline str const aa_try_valid("$a/aa_try_valid.wav");
inline str const aa_trying_to_reach("$a/aa_trying_to_reach.wav");
inline str const pb_hold("$a/pb_hold.wav");
inline str const aa_for("$a/aa_for.wav");
inline str const bi_for_language("$a/bi_for_language.wav");
inline str const aa_recv_cb("$a/aa_recv_cb.wav");
inline str const aa_leave_message("$a/aa_leave_message.wav");
inline str const aa_general_assistance("$a/aa_general_assistance.wav");
inline str const aa_dial_name_prompt("$a/aa_dial_name_prompt.wav");
inline str const aa_your_ip_is("$a/aa_your_ip_is.wav");
inline str const bi_dot("$a/bi_dot.wav");
inline str const aa_outbound("$a/aa_outbound.wav");
inline str const aa_goto_mailbox("$a/aa_goto_mailbox.wav");
inline str const aa_goto_attendant("$a/aa_goto_attendant.wav");
inline str const aa_check_credit("$a/aa_check_credit.wav");
// A cell caller's PIN before the owner's menu.
inline str const state_cell_pin("cell_pin");
inline str const state_cell_wrong_pin("cell_wrong_pin");
inline str const ex_enter_access_code("$a/ex_enter_access_code.wav");
inline str const ex_wrong_pin_try_again("$a/ex_wrong_pin_try_again.wav");

} // namespace attendant_names
