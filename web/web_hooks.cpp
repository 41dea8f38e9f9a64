#include "web/web_hooks.h"

#include "db/config.h"

web_hooks web_services;

void web_authentication_result(str const& address, bool success)
{
    if (web_services.authentication_result)
        web_services.authentication_result(rtimestamp::now_quick(), address, success, str(), str("http"));
}
