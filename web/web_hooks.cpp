#include "web/web_hooks.h"

#include "db/config.h"
#include "web/http.h"

web_hooks web_services;

void web_authentication_result(str const& address, bool success, str const& user, char const* protocol)
{
    if (web_services.authentication_result)
        web_services.authentication_result(rtimestamp::now_quick(), address, success, user, str(protocol));
}

void http_request::post_file(str const& path, std::map<str, str>& arguments)
{
    if (web_services.post_file)
        web_services.post_file(*this, path, arguments);
    else
        error(str("403 Permission Denied"), str("Please log in with the appropriate permissions"));
}

void http_request::post_form_data(str const& path, str const& body, str const& boundary)
{
    if (web_services.post_form_data)
        web_services.post_form_data(*this, path, body, boundary);
    else
        error(str("403 Permission Denied"), str("Please log in with the appropriate permissions"));
}

template_hooks template_services;
