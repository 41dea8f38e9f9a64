#pragma once
// The tags and loop types that the web server serves itself, one handler
// each, gathered into the engine's table (web/template.cpp).

#include <span>

#include "web/template_tags.h"

struct builtin_tag {
    char const* name;
    template_tag_handler handler;
};
struct builtin_loop {
    char const* type;
    template_loop_handler handler;
};

std::span<builtin_tag const> builtin_tags();
std::span<builtin_loop const> builtin_loops();

// web/template.cpp
int tag_li(http_request& r, str const& tag, str const& file);
int tag_file(http_request& r, str const& tag, str const& file);

// web/page_tags.cpp
int tag_product(http_request& r, str const& tag, str const& file);
int tag_xml_config(http_request& r, str const& tag, str const& file);
int tag_oem(http_request& r, str const& tag, str const& file);
// The installation's text for an "oem" key ("copyright", "login", "web",
// "help"), escaped for HTML text and attributes; empty for any other key.
str oem_text(str const& key);
int tag_help(http_request& r, str const& tag, str const& file);
int tag_button(http_request& r, str const& tag, str const& file);
int tag_userphoto(http_request& r, str const& tag, str const& file);
int tag_link(http_request& r, str const& tag, str const& file);
int tag_xml_link(http_request& r, str const& tag, str const& file);
int tag_web_width(http_request& r, str const& tag, str const& file);
int tag_max_calls(http_request& r, str const& tag, str const& file);
int tag_max_registrations(http_request& r, str const& tag, str const& file);
int tag_permission(http_request& r, str const& tag, str const& file);
int tag_delete_user_alias(http_request& r, str const& tag, str const& file);

// web/form_token.cpp
int tag_form_token(http_request& r, str const& tag, str const& file);

// web/menu_tags.cpp
int tag_header1(http_request& r, str const& tag, str const& file);
int tag_header1_v4(http_request& r, str const& tag, str const& file);
int tag_header2(http_request& r, str const& tag, str const& file);
int tag_header2_v4(http_request& r, str const& tag, str const& file);

// web/var_tags.cpp
int tag_var(http_request& r, str const& tag, str const& file);
int tag_varh(http_request& r, str const& tag, str const& file);
int tag_varv(http_request& r, str const& tag, str const& file);
int tag_varx(http_request& r, str const& tag, str const& file);
int tag_arg(http_request& r, str const& tag, str const& file);
int tag_edit(http_request& r, str const& tag, str const& file);
int tag_rvar(http_request& r, str const& tag, str const& file);
int tag_pname(http_request& r, str const& tag, str const& file);
int tag_templc(http_request& r, str const& tag, str const& file);
int tag_check(http_request& r, str const& tag, str const& file);
int tag_checkn(http_request& r, str const& tag, str const& file);
int tag_sel(http_request& r, str const& tag, str const& file);
int tag_rsel(http_request& r, str const& tag, str const& file);
int tag_dbsel(http_request& r, str const& tag, str const& file);
int tag_set(http_request& r, str const& tag, str const& file);
int tag_allow(http_request& r, str const& tag, str const& file);
int tag_load(http_request& r, str const& tag, str const& file);
int tag_load_trunk(http_request& r, str const& tag, str const& file);
int tag_load_adrbook(http_request& r, str const& tag, str const& file);
int tag_load_rates(http_request& r, str const& tag, str const& file);
int tag_load_dialplan(http_request& r, str const& tag, str const& file);
int tag_lang(http_request& r, str const& tag, str const& file);
int tag_dialplan_select(http_request& r, str const& tag, str const& file);

// web/status_tags.cpp
int tag_version(http_request& r, str const& tag, str const& file);
int tag_build_date(http_request& r, str const& tag, str const& file);
int tag_date(http_request& r, str const& tag, str const& file);
int tag_copyright(http_request& r, str const& tag, str const& file);
int tag_copyright2(http_request& r, str const& tag, str const& file);
int tag_cwd(http_request& r, str const& tag, str const& file);
int tag_mac(http_request& r, str const& tag, str const& file);
int tag_fsstat(http_request& r, str const& tag, str const& file);
int tag_uptime(http_request& r, str const& tag, str const& file);
int tag_rlog(http_request& r, str const& tag, str const& file);
int tag_http_sessions(http_request& r, str const& tag, str const& file);
int tag_callstat(http_request& r, str const& tag, str const& file);
int tag_emailstat(http_request& r, str const& tag, str const& file);
int tag_packet_stat(http_request& r, str const& tag, str const& file);
int tag_reset_ip_cache(http_request& r, str const& tag, str const& file);
int tag_list_access(http_request& r, str const& tag, str const& file);
int tag_list_certs(http_request& r, str const& tag, str const& file);
int tag_list_domains(http_request& r, str const& tag, str const& file);
int tag_list_languages(http_request& r, str const& tag, str const& file);
int tag_list_moh(http_request& r, str const& tag, str const& file);
int tag_moh_list(http_request& r, str const& tag, str const& file);
int tag_pnp_parms(http_request& r, str const& tag, str const& file);
int tag_domain(http_request& r, str const& tag, str const& file);
int tag_dom_user_count(http_request& r, str const& tag, str const& file);
int tag_reg_list(http_request& r, str const& tag, str const& file);
int tag_list_timezones(http_request& r, str const& tag, str const& file);
int tag_list_avail_prompts(http_request& r, str const& tag, str const& file);

// web/template_loops.cpp
void loop_adrbook(http_request& r, str const& header, str const& body, str const& file);
