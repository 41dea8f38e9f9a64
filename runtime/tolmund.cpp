#include "accounts/pending.h"
#include "accounts/domain.h"
#include "accounts/numbers.h"
#include "accounts/password_messages.h"
#include "accounts/trunks.h"
#include "accounts/registration.h"
#include "callcontrol/messages.h"
#include "cti/notify.h"
#include "features/im.h"
#include "features/screening.h"
#include "callcontrol/blacklist.h"
#include "callcontrol/certificate_reports.h"
#include "calllegs/callhandler.h"
#include "callcontrol/transfer.h"
#include "db/backup.h"
#include "db/config.h"
#include "db/db.h"
#include "db/loadsave.h"
#include "db/tables.h"
#include "db/timezones.h"
#include "db/webpages.h"
#include "features/attendant.h"
#include "features/caller.h"
#include "features/click2dial.h"
#include "foundation/gstrings.h"
#include "foundation/str.h"
#include "foundation/syslog_client.h"
#include "runtime/syslog_client.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils_net.h"
#include "media/aes.h"
#include "media/codec.h"
#include "provisioning/tftp.h"
#include "queues/conf.h"
#include "provisioning/options.h"
#include "provisioning/http_provisioning.h"
#include "reports/email.h"
#include "reports/midnight.h"
#include "runtime/process.h"
#include "runtime/repair.h"
#include "runtime/server.h"
#include "runtime/startup.h"
#include "runtime/stop.h"
#include "runtime/template_services.h"
#include "runtime/udp.h"
#include "security/certificates.h"
#include "security/certs.h"
#include "sipserver/blackwhite.h"
#include "sipserver/pbxsrv.h"
#include "sipserver/trunk.h"
#include "web/ldap.h"
#include "web/long_poll.h"
#include "web/http.h"
#include "web/login.h"
#include "web/web_hooks.h"
#include "queues/acd.h"
#include "voicemail/mailbox.h"
#include "webadmin/account_services.h"
#include "webadmin/actions.h"
#include "webadmin/maintenance.h"
#include "provisioning/pnp.h"
#include "sipserver/ringtones.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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

// A port given on the command line: digits alone, 0 to 65535 (0 leaves
// the configured port); else -1.
int port_value(char const* text)
{
    long value = 0;
    int digits = 0;
    for (; text[digits] >= '0' && text[digits] <= '9' && value <= 65535; digits++)
        value = value * 10 + (text[digits] - '0');
    return digits > 0 && text[digits] == 0 && value <= 65535 ? int(value) : -1;
}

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

} // namespace

// Options are applied in command-line order: "--dir" changes directory at
// once so that later relative paths resolve below it, and "--version" ends
// the process before anything after it is looked at.
int parse_command_line(int argc, char** argv, command_line& cl)
{
    for (int i = 1; i < argc; i++) {
        char const* const arg = argv[i];
        // A value option given last matches nothing and ends as an error.
        bool const has_value = i + 1 < argc;
        if (has_value && (is(arg, "--http-port") || is(arg, "--https-port"))) {
            // Refused here, before the start-up says which ports it serves.
            int const port = port_value(argv[++i]);
            if (port < 0) {
                fprintf(stderr, "Error: %s takes a port number from 1 to 65535, not \"%s\"\n", arg, argv[i]);
                return 1;
            }
            (is(arg, "--http-port") ? cl.http_port : cl.https_port) = port;
        } else if (is(arg, "--help") || is(arg, "-h")) {
            // Asked for: on standard output, and no error.
            fwrite(usage_text, 1, sizeof usage_text - 1, stdout);
            return 0;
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

void usage() { fwrite(usage_text, 1, sizeof usage_text - 1, stderr); }

namespace {

// The C library's generator serves values that are not secret (secrets come
// from the kernel's generator); a fresh seed keeps two starts apart.
void seed_random()
{
    int const fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    unsigned int seed = 0;
    for (int i = 0; i < 4; i++) {
        unsigned char byte = 0;
        (void)!read(fd, &byte, 1);
        seed = seed << 8 | byte;
    }
    close(fd);
    srand(seed);
}

// Standard input leads to /dev/null from here on, so that no socket or file
// the daemon opens later takes its number. Output and error stay the
// caller's until the start-up is done (startup_done), so that a failure is
// told where the operator looks.
void leave_terminal()
{
    close(0);
    // A caller that closed output or error gets /dev/null there too: those
    // numbers are replaced once the start-up is done.
    for (int fd = 0; fd < 3; fd++)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
            break;
}

// The parent's last act. The file is readable by everyone (init scripts
// read it), writable by its owner only, and a link in its place is not
// followed. Failures are ignored: the daemon runs anyway.
void write_pid_file(str const& path, pid_t pid)
{
    if (path.empty())
        return;
    int const fd = open(str(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    fchmod(fd, 0644);
    char text[24];
    int const n = snprintf(text, sizeof text, "%d", int(pid));
    (void)!write(fd, text, size_t(n));
    close(fd);
}

// Forks; only the child returns, in a session of its own, with the write end
// of a pipe on which it reports its start-up. The parent waits for that
// report and leaves with the outcome: 0 once the child serves, else the
// child's exit code (1 when it gave none) after the child has said why on
// the standard error they share.
void detach(str const& pid_file)
{
    leave_terminal();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        exit(2);
    pid_t const child = fork();
    if (child < 0)
        exit(2);
    if (child > 0) {
        close(report[1]);
        char verdict = 0;
        ssize_t n;
        while ((n = read(report[0], &verdict, 1)) < 0 && errno == EINTR) { }
        if (n == 1 && verdict == '0') {
            write_pid_file(pid_file, child);
            // No exit handlers in the parent: they belong to the child.
            _exit(0);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
        int const code = WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
        if (n != 1) {
            if (WIFSIGNALED(status))
                fprintf(stderr, "tolmund: start-up failed: the daemon ended by signal %d\n", WTERMSIG(status));
            else
                fprintf(stderr, "tolmund: start-up failed: the daemon ended with code %d\n", code);
        }
        _exit(code);
    }
    close(report[0]);
    setsid();
    startup_report_fd = report[1];
}

// One daemon per working directory: a second one would repair and rewrite
// the configuration and the tables under the first. The lock is held as
// long as the process lives: its descriptor is never closed, and a detached
// child inherits it. A directory where no lock file can be made has nothing
// the daemon could keep either; it is said and the start goes on.
bool lock_working_directory()
{
    static char const lock_file[] = "tolmund.lock";
    int const fd = open(lock_file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "Cannot open the lock file %s in the working directory: %s\n", lock_file, strerror(errno));
        return true;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    int const error = errno;
    char dir[1024];
    if (!getcwd(dir, sizeof dir))
        snprintf(dir, sizeof dir, ".");
    if (error == EWOULDBLOCK)
        fprintf(stderr, "Another tolmund is running in %s (%s is locked): not starting\n", dir, lock_file);
    else
        fprintf(stderr, "Cannot lock %s in %s: %s: not starting\n", lock_file, dir, strerror(error));
    close(fd);
    return false;
}

// The host may have IPv6 switched off even where it was asked for.
bool ipv6_works()
{
    udp probe;
    bool const ok = probe.set_port(0, c_0000000000000000, false);
    probe.close();
    return ok;
}

void read_provisioning_descriptions()
{
    read_pnp_description(web_pages::get_file(ctrl_read_registry(ctrl_settings::pnp_description)));
    read_ring_description(web_pages::get_file(ctrl_read_registry(ctrl_settings::ring_description)));
}

void log_working_directory()
{
    char dir[1024];
    if (!getcwd(dir, sizeof dir))
        dir[0] = '\0';
    log_msg(log_group::general, 1, str::sprintf("Working Directory is %S", str::arg_cstr(dir)));
}

// The account a web login names (see login_account).
bool find_web_login_account(str const& name, str const& host, int domain, login_account& out)
{
    int account = 0;
    if (domain < 0) {
        account = -domain;
        domain = get_domain(account);
    } else if (domain > 0)
        account = find_user(domain, name, false);
    else {
        str const text = host.empty() ? name : change_login_name(name, host);
        if (!get_user_domain(text, account, domain))
            account = 0;
    }
    if (account <= 0 || !users.has_row(account))
        return false;
    out.account = account;
    out.domain = domain;
    out.extension = is_extension(account);
    out.web_pass = out.extension ? get_extension_parm(account, extensions_web_password) : str();
    out.prov_pass = domains.get(domain, domains_prov_pass);
    out.admin = out.extension ? get_extension_parm(account, extensions_admin) : str("true");
    out.domain_lang = get_domain_language(domain);
    out.lang = out.extension ? get_extension_language(account) : out.domain_lang;
    out.ext = users.get(account, users_type_index).value();
    out.canonical = get_canonical_useratdomain(account);
    return true;
}

// The web server reaches the subsystems above it only through these.
void install_web_services()
{
    install_template_services();
    // The form actions of the administration and user pages.
    install_webadmin();
    install_provisioning_tags();
    install_http_provisioning();
    webadmin_services.load_web_config = load_web_config;
    webadmin_services.restore_default_config = restore_default_and_refresh;
    text_services.load_web_config = load_web_config;
    webadmin_services.read_pnp_description = read_pnp_description;
    webadmin_services.read_ring_description = read_ring_description;
    webadmin_services.midnight_events = &system_midnight_events;
    webadmin_services.queue_rows = [](int domain, int queue, str const& c, str const& r, str const& w) {
        return html_queue_list(domain, queue, str(), c, r, w, false);
    };
    webadmin_services.acd_stat = [](int queue, std::map<str, str>& values) {
        get_acd_stat(queue, values, false, false);
    };
    webadmin_services.delete_message = [](int row) { mailbox::delete_message(row); };
    webadmin_services.send_mwi = [](int account) { mailbox::send_mwi(account); };
    webadmin_services.mailbox_seconds = [](int account) {
        return has_mailbox(account) ? get_mailbox_timeout(account) : -1;
    };
    webadmin_services.count_messages = [](int account, int& fresh, int& saved) {
        int fresh_urgent, saved_urgent, fresh_private, saved_private;
        mailbox::count_messages(account, fresh, saved, fresh_urgent, saved_urgent, fresh_private, saved_private);
    };
    web_services.mark_as_read = [](str const& call_id, int row) {
        if (call_id.empty())
            mailbox::mark_row_as_read(row);
        else
            mailbox::mark_as_read(call_id);
    };
    webadmin_services.waiting_calls = acd::get_waiting_calls;
    webadmin_services.agent_info = get_agent_info;
    web_services.authentication_result = authentication_result;
    web_services.authentication_failures_left = authentication_failures_left;
    web_services.find_domain = [](str const& name) { return find_domain(name); };
    web_services.system_language = [] { return get_system_language(); };
    web_services.single_domain = [] { return domains.rows.size() == 1 ? domains.rows.begin()->first : 0; };
    web_services.set_extension_parm = [](int account, str const& column, str const& value) {
        set_extension_parm(account, column, value);
    };
    web_services.find_login_account = find_web_login_account;
    web_services.find_mac_account = [](str const& mac, login_account& out) {
        int const row = macs.search(macs_adr, mac);
        return row != 0 && find_web_login_account(str(), str(), -macs.get(row, macs_user).value(), out);
    };
    web_services.alias_names = [](int account) { return get_alias_names(account); };
    web_services.process_ldap = process_ldap;
    console_state_change = console::post_state_change;
    console_state_watched = console::watches;
    web_services.attendant_html_file = &attendant::html_file;
    web_services.setup_conference = &setup_conference;
    web_services.calendar_entry = &get_calendar_entry;
    web_services.click2dial_start = [](int account, str const& first, str const& destination, bool auto_answer) {
        return auto_answer ? click2dial_start2(account, first, destination, str())
                           : click2dial_start(account, first, destination, str());
    };
}

} // namespace

int main(int argc, char** argv)
{
    install_web_services();
    command_line cl;
    int const code = parse_command_line(argc, argv, cl);
    if (code != keep_going)
        return code;
    // The configuration and the tables hold passwords: nothing the daemon
    // creates is for other users.
    umask(077);
    if (!lock_working_directory())
        return 1;

    if (!daemon_profile)
        fputs("Starting up\n", stderr);
    init_syslog();
    send_syslog(str("Starting up"));
    seed_random();
    if (daemon_profile)
        detach(cl.pid_file);

    init_timestamps();
    system_ipv4 = use_system_ipv4;
    system_ipv6 = use_system_ipv6;
    // SIGTERM and SIGINT stop the daemon in order, from the main loop.
    install_stop_signals();
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    if (system_ipv6)
        system_ipv6 = ipv6_works();
    log_up = true;

    aes_compute_tables();
    load_certs();
    // What start-up changes in the tables is written by the writer thread
    // once it runs.
    write_tables_behind();
    set_command_line_overrides(cl);
    backup_restart = &restart;
    config_syslog_server_changed = &set_syslog_server_ip;
    // A restore that a crash cut off after its commit is put in place
    // before anything is read; one that never committed changed nothing
    // and goes, as do the snapshots of archives that were being sent and the
    // stagings of domain archives that were being imported.
    if (finish_restore())
        log_msg(log_group::general, 0, str("Configuration: The restore interrupted by the last stop was finished"));
    remove_archive_snapshots();
    remove_domain_import_stagings();
    reload_config();
    resume_held_documents();
    log_msg(log_group::general, 1, str::sprintf("Starting up version %S", str::arg_cstr(TOLMUND_VERSION)));
    init_web_login();

    web_pages::init();
    utils::init_ip();
    init_setup();
    init_codecs();
    start_call_legs();
    start_call_transfer();
    start_sip_server();
    trunk_services.global_number = [](str const& cc, str const& area, str const& number) {
        return get_global_number(cc, area, number);
    };
    read_provisioning_descriptions();
    init_timezones();
    init_dialplans();
    rebuild_wakeup_list();
    certificate::init();
    load_certificates();
    install_certificate_reports();
    install_password_messages();
    install_text_messages();
    install_trunk_status();
    install_admin_email_messages();
    install_send_im();
    install_cti();
    install_pnp_lookup();
    install_blacklist(&bw_add_source, &bw_sub_source);
    fix_addressbook();
    show_timer_features();
    log_working_directory();
    init_lang_dict();
    start_time = rtimestamp::now_quick();
    setup_multicast_ports();

    run_server();
}
