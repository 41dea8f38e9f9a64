#include "voicemail/mailbox.h"

str mailbox::get_personal_file(int account, str const& greeting)
{
    return str::sprintf("recordings/personal%d-%s.wav", account, greeting);
}

str mailbox::get_name_file(int account) { return str::sprintf("recordings/name%d.wav", account); }
