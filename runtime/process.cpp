#include "runtime/process.h"

str config_file("pbx.xml");

// Stay false until start-up has copied (and probed) the command-line choices.
bool system_ipv4 = false;
bool system_ipv6 = false;
str http_root("html/");
