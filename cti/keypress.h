#pragma once
// Key presses of phones (a MESSAGE with a key-press body) against the
// domain's star codes, and the seizure of shared CO lines. Under
// ctrl_run_mutex.

#include "foundation/str.h"

namespace cti {

// The press of the binding's phone: to names the pressed number. Taken only
// when the From account is the one that made the binding.
void button_press(int registration, str const& from, str const& to, str const& body);
// Seizes the CO line named line (an account of the domain) for the
// binding's account; a repeated seize takes the line over.
void button_seize_shared(int domain, int registration, str const& line);
// Frees the named CO line of the domain; an unknown name does nothing.
void button_release_shared(int domain, str const& line);

} // namespace cti
