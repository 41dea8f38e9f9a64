#pragma once
// The web, LDAP, SNMP and TFTP listen ports, and the identity under which the
// web server is reached.
//
// A port setting holds blank-separated bindings: a bare port ("8080": that
// port on every local address of each IP family in use) or an address with a
// port ("192.168.1.10:8080", "[2001:db8::1]:8443").
//
// The lists are opened at start and by a soft restart, and read by the main
// loop, all under ctrl_run_mutex (or before the threads start): no lock of
// their own.

#include <list>

#include "foundation/str.h"
#include "runtime/tcp.h"
#include "runtime/udp.h"

// A listening socket with what its connections carry. The SIP listeners use
// it too (protocol undecided).
class tcp_tls_socket : public tcp {
public:
    enum protocol : int {
        undecided = 0, // a web listener: each connection decides by its first bytes
        http = 1,
        csta = 2, // CSTA XML over TCP
        ldap = 3,
    };

    tcp_tls_socket() = default;
    tcp_tls_socket(tcp_tls_socket const& o) = default;
    tcp_tls_socket(bool tls_flag, protocol p)
        : tls(tls_flag)
        , proto(p)
    {
    }

    bool tls = false; // accepted connections speak TLS
    protocol proto = undecided;
};

// The HTTP, HTTPS and LDAP listeners. Created before the other process-wide
// objects and destroyed after them.
extern std::list<tcp_tls_socket> http_ports;
extern std::list<udp> snmp_ports;
extern std::list<udp> tftp_read_ports;

// Appends one text "address/port" per binding of the setting; a bare port
// gives "0.0.0.0/port" while IPv4 is in use and "[::]/port" while IPv6 is.
void replace_addresses(str const& setting, std::list<str>& bindings);
// The port of a binding's text: decimal digits alone, 1 to 65535; else 0
// ("8o8o" is no port 8, "99999" no port at all).
int port_of(str const& text);
// Every binding of a port setting has a port; an empty setting is none.
bool port_setting_valid(str const& setting);
// "address/port" as replace_addresses writes it: the compact address and
// the port, or the default with a log line that begins with `what` ("HTTP:
// Port") and names the setting's text and the port taken instead.
struct port_binding {
    str address; // 4 or 16 bytes
    int port;
};
port_binding take_port_binding(str const& text, str const& what, int default_port);

// Opens the HTTP, HTTPS and LDAP listeners when one of their settings changed
// since the last call. A listener that cannot be bound ends the process at
// the first call (the start-up) while check_ports is set; at a later call
// (a soft restart, a change of the settings) the process goes on serving on
// the listeners it had, with a log line. With none open at all, falls back
// to "80" and "443".
void http_set_port();
// What the last change of the web ports could not do, for the page that
// caused it ("" when every new port opened).
extern str http_ports_not_opened;
// Opens the listeners of one setting and appends them to http_ports; one
// of `had` with the same binding is moved over instead of opened anew.
void http_set_port2(
    str const& setting, bool tls, tcp_tls_socket::protocol protocol, std::list<tcp_tls_socket>* had = nullptr);
// Open the SNMP and TFTP ports when their setting changed since the last
// call. A UDP port that cannot be opened is left out, never fatal.
void snmp_set_port();
void init_tftp();

// Host text, with ":port" when it is not the standard one, under which the
// web server (tls: the HTTPS one) is reached from the raw address `remote`.
str http_identity(str const& remote, bool tls);
// Scheme and host of this system's web server for links that leave it (in
// mails, say): the setting c2d_root when set, else built from the own
// address toward the outside and the listening port of the scheme.
str click_root();
// The port, in decimal, of the first HTTP (tls: HTTPS) listener bound to an
// address of the family of `address` (4 or 16 bytes); empty when none.
str get_http_port(bool tls, str const& address);
// Likewise for the LDAP listener.
str get_ldap_port(str const& address);
