#include "voicemail/mailbox.h"

#include "accounts/domain.h"

str mailbox::get_personal_file(int account, str const& greeting) { return account_greeting_file(account, greeting); }

str mailbox::get_name_file(int account) { return account_name_file(account); }
