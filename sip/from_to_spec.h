#pragma once
// One From, To, Contact, Route, Record-Route or Path value: display name,
// address, tag and the other header parameters. Parsed on first access,
// rebuilt by `content` only after a marking setter.

#include <cstdint>
#include <vector>

#include "sip/sip_uri.h"

extern str const c_tag; // ";tag="

bool is_token_character(char const& c);
// Splits a header value; true when it found a quoted display name or "<".
bool parse_contact(str const& text, str& display_name, bool& quoted, sip_uri& uri, str& parameters, bool whole_uri);

// A From, To or P-Asserted-Identity value whose address is a tel: URI
// (RFC 3966) with the address rewritten whole to the sip: URI RFC 3261
// maps it to: the telephone subscriber with all its parameters as user, the
// host given, "user=phone"; display name and header parameters stay. Any
// other value comes back as it is.
str tel_as_sip(str const& value, str const& host);

class from_to_spec {
public:
    from_to_spec();
    from_to_spec(str const& text);
    from_to_spec(sip_uri const& uri);
    from_to_spec& operator=(str const& text);

    str display_name() const;
    void set_display_name(str const& name);
    sip_uri& addr_spec();
    sip_uri const& addr_spec() const;
    void set_addr_spec(sip_uri const& uri);
    str tag() const;
    void set_tag(str const& t);
    void remove_tag() { tag_value.clear(); }
    str extract_parameter(str const& name) const;
    void set_parm(str const& name, str const& value);
    void add_parm(str const& name, str const& value);
    void clear_other_parameters() { parameters.clear(); }
    str get_parameters_as_string() const;
    bool empty() const;
    void clear();
    str angle_content() const;
    str content() const;
    static str quoted_display_name(str const& name, bool quote);

    void parse() const
    {
        if (parse_pending)
            do_parse();
    }

private:
    void do_parse() const;
    void store_parameter(str const& name, str const& value) const;
    str head() const;
    str tail(bool quote_values) const;
    bool bare_form_reads_back() const;

    mutable str text;
    mutable str display;
    mutable sip_uri addr;
    mutable str tag_value;
    mutable std::vector<header> parameters;
    mutable uint8_t name_addr;
    mutable uint8_t quoted;
    mutable uint8_t parse_pending;
    mutable uint8_t modified;
};
