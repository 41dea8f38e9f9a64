#pragma once
// Cell phones of extensions: ringing them within their hours, knowing calls
// that come from them, and the owner's PIN before a cell caller acts as the
// extension. Under ctrl_run_mutex.

#include <set>

#include "features/screening.h"
#include "foundation/str.h"

// The account of the domain that owns the cell number (global form); with
// the domain's "seven_digits" also by the last seven characters. 0: none.
int find_cellphone(int domain, str const& number);
// The extension's cell phones may ring now ("cell_night": "specify" its own
// hours, a number a service flag that must be "false", else always).
bool check_cellphone_time(int account);
// The router shall ring the account's cell phones on this call: it has cell
// numbers and a "cell_time", the caller is not one of them, and it is within
// the hours. Fills the account's `cells` rows and its "cell_time".
bool check_cellphone(int cobj, int domain, int account, std::set<int>& cells, str& cell_time);
// Rings only the cell phones of the extension named by `destination`, hours
// aside: as `intercom` it clears the call first, then each cell number gets
// an outside leg of the target.
ring_result call_cell(int cobj, int leg, str const& destination);

// What a call from a known cell phone may do.
enum class cell_caller {
    stranger, // not a cell phone, no PIN set, assistant off: any outside caller
    ask_pin,  // the owner is known: ask the owner's PIN before binding the leg
    bound,    // caller ID asserted by a trusted trunk and trusted by the domain: bound
};
// Recognises a call from a cell phone of an extension whose owner may use
// the assistant menu; sets `owner` (also for a stranger whose number is
// known) and the call's language. Binds the calling leg to the owner only
// when the caller ID is to be trusted: the domain's "trust_callerid" is "t"
// or "true" and the leg came in on a trunk marked trusted. The caller then
// reaches state "cell_calling" (after the PIN for ask_pin).
cell_caller call_from_cellphone(int cobj, int leg, int& owner);
// The domain trusts caller ID ("t" or "true"; off when empty).
bool domain_trusts_callerid(int domain);

// The compact address of a leg's source, which a wrong PIN counts against;
// empty for a leg on a trunk (the carrier's address, shared by every
// caller).
str source_address(int leg);
// A PIN typed on the leg for the owner's "mb_pin": true when right and the
// owner's PINs are not locked; either way it is counted (features/pin_guard.h).
bool pin_attempt(int leg, int owner, str const& pin);

// Wrong PINs allowed in one call before it is hung up.
constexpr int cell_pin_tries = 3;
// What a typed PIN did.
enum class pin_result {
    accepted, // the leg is bound to the owner
    retry,    // wrong, tries left
    refused,  // wrong for the last time: hung up and logged
};
// Checks a PIN typed by a cell caller against the owner's "mb_pin"; `tries`
// counts the wrong ones of this call. A right one binds the leg to the owner
// (in memory); a wrong one is logged and counted against the owner and the
// source address; the last wrong one hangs the call up with 403.
pin_result check_cell_pin(int cobj, int leg, int owner, str const& pin, int& tries);
