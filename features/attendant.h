#pragma once
// The auto attendant's files on the web pages. The attendant's call object
// is not built yet; its greeting file is.

#include "foundation/str.h"

class attendant {
public:
    // The path of the attendant's greeting of that kind ("wavfile":
    // "recordings/att<account>.wav") when the file exists, else empty.
    static str html_wavfile(int user, str const& kind, str const& page);
    // Its play and delete links, else empty.
    static str html_wavlink(int user, str const& kind, str const& page);
};
