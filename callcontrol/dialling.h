#pragma once
// Routing a number: the one entry that decides where a call object goes
// (loops, the star codes of the calling extension, emergency numbers, the
// target account by its type, a direct mailbox, an outside number) and the
// recognition of feature codes and emergency numbers. Under ctrl_run_mutex.

#include "foundation/str.h"

class sip_uri;

// The dialled text is what the redial memory keeps: the To of a new call,
// empty from every other caller.
// A new call's To names its target account as get_canonical_name gives it;
// carried so that the router ringing that account in the same set-up need
// not name it again.
struct named_to {
    int account = 0;
    str const* text = nullptr;
};
void dial_a_number(
    int account, int cobj, sip_uri const& destination, str const& dialled_text, named_to to_name = named_to {});

// A feature code or an emergency number of the domain; the index of an
// emergency number is stored, otherwise the index is left alone.
bool is_starcode(int domain, str const& dialled, int& emergency_index);
// A code of the star-code feature object is a prefix of the number.
bool match_rest_of_starcodes(int domain, str const& dialled);
// The number is in the domain's emergency list.
bool check_e911(int domain, str const& number);
// "911" or check_e911.
bool is_emergency_call(int domain, str const& number);
