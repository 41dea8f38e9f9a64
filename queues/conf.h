#pragma once
// What the booking pages show of the scheduled conference rooms: the rooms
// a user may book and the user's bookings. Under ctrl_run_mutex.

#include "foundation/str.h"

namespace conference {
// "recordings/conference<name>.wav": the recording of a booking, named by its
// conference number (the moderator PIN).
str get_recording_name(str const& name);
}

// A select element named id over the scheduled rooms of the account's
// domain (value: the room's number; text: its name and number), or the one
// option "-" with none_text when there is none.
str get_available_rooms(int account, str const& id, str const& none_text);
// The bookings the account moderates, by start and room, two rows each
// (the booking with its delete, calendar and recording links to the page,
// and its hidden details). An ended booking that is not recorded is not
// listed. translate gives a text of the page's dictionary section.
str get_conferences(str const& page, str const& moderator, str const& language,
    str (*translate)(str const& file, str const& item, str const& language));
