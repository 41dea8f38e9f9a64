#include "features/attendant.h"

#include "db/tables.h"

str attendant::html_wavfile(int user, str const& kind, str const&)
{
    if (kind != "wavfile" || users.get(user, users_type_name) != "attendants")
        return str();
    str const file = str::sprintf("recordings/att%d.wav", str::arg_int(user));
    return str::file_exists(file) ? file : str();
}

str attendant::html_wavlink(int user, str const& kind, str const& page)
{
    str const file = html_wavfile(user, kind, page);
    if (file.empty())
        return str();
    // The path is ours (digits and fixed text); the page name may not leave
    // its attribute.
    str safe_page;
    for (int i = 0; i < page.length(); i++) {
        int const c = page[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-')
            safe_page += static_cast<char>(c);
    }
    return str::sprintf("<a href=\"playback.wav?file=%s\" class=\"cText\" target=\"_blank\"><img "
                        "src=\"img/speaker.gif\"/></a><a href=\"%s?deletewav=true&file=%s\" onclick=\"return "
                        "confirm_delete();\"><img src=\"img/delete.gif\" /></a>",
        str::arg_str(file), str::arg_str(safe_page), str::arg_str(file));
}
