#include "db/config.h"
#include "foundation/str.h"
#include "foundation/trace.h"
#include "foundation/utils_ip.h"
#include "runtime/bindings.h"
#include "runtime/process.h"
#include "runtime/udp.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

void usage();

namespace {

// What main itself keeps from the command line; applied only after the
// configuration has been read.
struct command_line {
    str pid_file;
    int log_level = -1; // -1: keep the configured threshold
    int http_port = 0;  // 0: keep the configured port
    int https_port = 0;
};

// Parsing went through and start-up goes on; any other result is the exit code.
constexpr int keep_going = -1;

// 511 bytes, every line ending in CR LF.
constexpr char usage_text[] = "usage: tolmund\r\n"
                              "--no-daemon: Do not detach from tty\r\n"
                              "--dir <dir>: Set root directory\r\n"
                              "--http-port <n>: set http port\r\n"
                              "--https-port <n>: set https port\r\n"
                              "--http-dir <dir>: Set http dir\r\n"
                              "--version: report version\r\n"
                              "--log: Set log level\r\n"
                              "--no-check-ports: Don't check ports during startup\r\n"
                              "--flash: Assume slow file system\r\n"
                              "--ipv4 <true|false>: Use IPv4\r\n"
                              "--ipv6 <true|false>: Use IPv6\r\n"
                              "--config <f>: read configuration from file f\r\n"
                              "--pidfile <f>: Write PID to file f\r\n"
                              "--default <f>: read default config from file f\r\n";
static_assert(sizeof usage_text - 1 == 511);

bool is(char const* arg, char const* option) { return strcmp(arg, option) == 0; }

// The file store looks for files below http_root by plain concatenation,
// so the root must end in a separator of the kind it already uses.
void set_http_root(char const* dir)
{
    http_root = str(dir);
    int const n = http_root.length();
    if (n > 0 && (http_root[n - 1] == '/' || http_root[n - 1] == '\\'))
        return;
    http_root += http_root.contains_char('\\') ? "\\" : "/";
}

// Options are applied in command-line order: "--dir" changes directory at
// once so that later relative paths resolve below it, and "--version" ends
// the process before anything after it is looked at.
int parse_command_line(int argc, char** argv, command_line& cl)
{
    for (int i = 1; i < argc; i++) {
        char const* const arg = argv[i];
        // A value option given last matches nothing and ends as an error.
        bool const has_value = i + 1 < argc;
        if (has_value && is(arg, "--http-port")) {
            cl.http_port = str(argv[++i]).value();
        } else if (has_value && is(arg, "--https-port")) {
            cl.https_port = str(argv[++i]).value();
        } else if (has_value && is(arg, "--http-dir")) {
            set_http_root(argv[++i]);
        } else if (has_value && is(arg, "--log")) {
            cl.log_level = str(argv[++i]).value();
        } else if (has_value && is(arg, "--config")) {
            config_file = str(argv[++i]);
        } else if (has_value && is(arg, "--pidfile")) {
            cl.pid_file = str(argv[++i]);
        } else if (has_value && is(arg, "--default")) {
            default_file = str(argv[++i]);
        } else if (has_value && is(arg, "--dir")) {
            char const* const dir = argv[++i];
            // A directory that cannot be entered leaves start-up where it is.
            if (dir[0])
                (void)!chdir(dir);
        } else if (is(arg, "--no-daemon")) {
            daemon_profile = false;
        } else if (is(arg, "--no-check-ports")) {
            check_ports = false;
        } else if (is(arg, "--flash")) {
            flash_operation = true;
        } else if (has_value && is(arg, "--ipv4")) {
            use_system_ipv4 = str(argv[++i]).icmp("true");
        } else if (has_value && is(arg, "--ipv6")) {
            use_system_ipv6 = str(argv[++i]).icmp("true");
        } else if (is(arg, "--version")) {
            fputs("Version: " TOLMUND_VERSION "\n", stderr);
            return 0;
        } else {
            fprintf(stderr, "Error parsing %s\n", arg);
            usage();
            return 1;
        }
    }
    return keep_going;
}

// The host may have IPv6 switched off even where it was asked for.
bool ipv6_works()
{
    udp probe;
    bool const ok = probe.set_port(0, str('\0', 16), false);
    probe.close();
    return ok;
}

// Ports given on the command line replace the configured ones in memory
// only, so the configuration file keeps its own values.
void apply_port_overrides(command_line const& cl)
{
    if (cl.http_port != 0)
        ctrl_write_setting(ctrl_settings::ip_http_port, str::sprintf("%d", str::arg_int(cl.http_port)));
    if (cl.https_port != 0)
        ctrl_write_setting(ctrl_settings::ip_https_port, str::sprintf("%d", str::arg_int(cl.https_port)));
}

// One line on the web listeners that are open, e.g. "HTTP on 0.0.0.0:80
// [::]:80, HTTPS on 0.0.0.0:443".
str describe_web_ports()
{
    struct kind {
        char const* name;
        bool tls;
        bool ldap;
    };
    static constexpr kind kinds[] = {{"HTTP", false, false}, {"HTTPS", true, false}, {"LDAP", false, true}};
    str r;
    for (kind const& k : kinds) {
        str list;
        for (tcp_tls_socket const& s : http_ports) {
            if (s.tls != k.tls || (s.proto == tcp_tls_socket::ldap) != k.ldap)
                continue;
            if (!list.empty())
                list += ' ';
            list += utils::readable_ip(ip_port(s.get_binding(), s.get_port()));
        }
        if (list.empty())
            continue;
        if (!r.empty())
            r += ", ";
        r += str::sprintf("%s on %s", str::arg_str(str(k.name)), str::arg_str(list));
    }
    return r;
}

} // namespace

void usage() { fwrite(usage_text, 1, sizeof usage_text - 1, stderr); }

int main(int argc, char** argv)
{
    command_line cl;
    int const code = parse_command_line(argc, argv, cl);
    if (code != keep_going)
        return code;

    if (!daemon_profile)
        fputs("Starting up\n", stderr);

    system_ipv4 = use_system_ipv4;
    system_ipv6 = use_system_ipv6;
    if (system_ipv6)
        system_ipv6 = ipv6_works();
    log_up = true;

    init_config();
    apply_port_overrides(cl);

    http_set_port();
    snmp_set_port();
    init_tftp();

    // The threads and the main loop are not there yet: say what was opened
    // and stop.
    str const ports = describe_web_ports();
    if (ports.empty())
        fputs("tolmund: no web port is open; the rest of start-up is not built yet\n", stderr);
    else
        fprintf(stderr, "tolmund: listening for %s; the rest of start-up is not built yet\n", str(ports).c_str());
    log_up = false;
    return 0;
}
