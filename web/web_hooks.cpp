#include "web/web_hooks.h"

#include "db/config.h"

web_hooks web_services;

str web_global_number(int domain, str const& number)
{
    return global_number_hook ? global_number_hook(domain, number) : number;
}

void web_authentication_result(str const& address, bool success)
{
    if (web_services.authentication_result)
        web_services.authentication_result(rtimestamp::now_quick(), address, success, str(), str("http"));
}
