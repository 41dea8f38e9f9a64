#include "runtime/process.h"

bool daemon_profile = true;
bool check_ports = true;
bool flash_operation = false;
bool use_system_ipv4 = true;
bool use_system_ipv6 = true;

str config_file("pbx.xml");
str default_file("default.tar");

// Stay false until start-up has copied (and probed) the command-line choices.
bool system_ipv4 = false;
bool system_ipv6 = false;
str http_root("html/");

rtimestamp start_time;
std::list<str> ctrl_queue;
constinit mutex ctrl_queue_mutex;
semaphore http_thread_accepted;
timeout keep_alive_timeout;
