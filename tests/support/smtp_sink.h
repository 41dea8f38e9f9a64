#pragma once
// An SMTP server on loopback that keeps what it receives: aiosmtpd (Debian
// python3-aiosmtpd) with its Mailbox handler, on a free port, one maildir
// per sink; optionally with STARTTLS and a login. Started with a deadline, ended by its own process id.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/child_process.h"
#include "tests/support/listening_child.h"
#include "tests/support/ports.h"

namespace test_support {

class smtp_sink {
public:
    // Chosen at once, so that the daemon's settings can name it before the
    // sink runs.
    int port = free_port(SOCK_STREAM);
    std::string maildir;
    std::string error;

    // The system's interpreter: the module is a Debian package, not one of
    // a Python of the user's own.
    static std::string python() { return "/usr/bin/python3"; }

    // With a certificate (PEM files) the sink offers STARTTLS and takes no
    // mail before it; with a user it takes no mail before a login with
    // that user and password, and only under TLS when it has a
    // certificate. `mechanisms` limits the logins it offers ("LOGIN",
    // "PLAIN"; empty: both).
    std::string tls_cert, tls_key, user, password, mechanisms;
    // With a certificate: TLS from the first byte instead of STARTTLS.
    bool implicit_tls = false;
    // The first so many messages are answered "451" after their DATA (a
    // greylisting server); the next are kept.
    int temporary_failures = 0;
    // The largest message taken, in bytes (0: any); below 0 aiosmtpd's own
    // default of 32 MiB.
    long long size_limit = -1;
    // Offers a login without asking for one, takes any, and keeps each
    // user name and password it was given (logins()).
    bool capture_logins = false;

    // Runs in `dir`, which must exist, with its maildir below it.
    bool start(std::string const& dir, std::chrono::milliseconds wait = std::chrono::seconds(15))
    {
        maildir = dir + "/smtp-sink";
        logins_file_ = dir + "/smtp-logins";
        std::string const size = size_limit < 0 ? std::string() : std::to_string(size_limit);
        // Always the script: aiosmtpd's own command line names no host, and
        // then each connection asks the resolver for the machine's full name
        // before its greeting, which where no name server answers outlasts
        // the daemon's wait for it.
        child_ = spawn_child(python(),
            {"-c", secure_server, std::to_string(port), maildir, tls_cert, tls_key, user, password, mechanisms,
                implicit_tls ? "1" : "0", std::to_string(temporary_failures), size,
                capture_logins ? logins_file_ : std::string()},
            dir);
        if (child_.pid < 0) {
            error = child_.error;
            return false;
        }
        auto const until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            // Its own socket: a port that answers may be another test's
            // daemon that took it before the sink bound.
            if (process_listens(child_.pid, port))
                return true;
            int status = 0;
            if (waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
                child_.pid = -1;
                error = "aiosmtpd ended: " + drain(child_.err_fd);
                // A port another program took on one of the addresses
                // meanwhile: another port, a few times.
                if (WIFEXITED(status) && WEXITSTATUS(status) == 3 && ++bind_tries_ < 8) {
                    close_pipes();
                    port = free_port(SOCK_STREAM);
                    return start(dir, wait);
                }
                return false;
            }
            poll(nullptr, 0, 20);
        }
        error = "aiosmtpd did not listen in time";
        return false;
    }

    // Runs in a folder of its own below /tmp, removed with the sink.
    bool start_in_temp_dir()
    {
        char dir[] = "/tmp/tolmund-smtp-XXXXXX";
        if (!mkdtemp(dir)) {
            error = std::string("mkdtemp: ") + std::strerror(errno);
            return false;
        }
        own_dir_ = dir;
        return start(own_dir_);
    }

    ~smtp_sink()
    {
        if (child_.pid > 0) {
            kill(child_.pid, SIGTERM);
            waitpid(child_.pid, nullptr, 0);
        }
        close_pipes();
        if (!own_dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(own_dir_, ec);
        }
    }

    // The daemon's settings that send its mail here, plainly, from the
    // system's sender "PBX <pbx@example.com>".
    template <class Settings> void point_at_me(Settings& settings) const
    {
        settings["email_smtp"] = "127.0.0.1:" + std::to_string(port);
        settings["email_from"] = "PBX <pbx@example.com>";
        settings["smtp_starttls"] = "false";
        settings["smtp_timeout"] = "5000";
    }

    // The messages received so far, whole.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        std::string const d = maildir + "/new";
        DIR* dir = opendir(d.c_str());
        if (!dir)
            return out;
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream f(d + "/" + e->d_name, std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            out.push_back(ss.str());
        }
        closedir(dir);
        return out;
    }

    // Each login it was given, as "user:password", in order.
    std::vector<std::string> logins() const
    {
        std::vector<std::string> out;
        std::ifstream f(logins_file_, std::ios::binary);
        for (std::string line; std::getline(f, line);)
            out.push_back(line);
        return out;
    }

    // Waits until a message holds the text; the message, or empty at the
    // deadline.
    std::string wait_for(std::string const& text, std::chrono::milliseconds wait = std::chrono::seconds(20)) const
    {
        auto const until = std::chrono::steady_clock::now() + wait;
        do {
            for (auto const& m : messages())
                if (m.find(text) != std::string::npos)
                    return m;
            poll(nullptr, 0, 50);
        } while (std::chrono::steady_clock::now() < until);
        return std::string();
    }

private:
    void close_pipes()
    {
        if (child_.out_fd >= 0)
            close(child_.out_fd);
        if (child_.err_fd >= 0)
            close(child_.err_fd);
        child_.out_fd = child_.err_fd = -1;
    }

    int bind_tries_ = 0;
    spawned_child child_;
    std::string own_dir_;
    std::string logins_file_;

    // aiosmtpd's SMTP class under a fixed host name, with STARTTLS, a login
    // check, greylisting and a size bound when asked; the module's command
    // line has none of them.
    static constexpr char const* secure_server = R"py(
import asyncio, socket, ssl, sys
from aiosmtpd.smtp import SMTP, AuthResult, DATA_SIZE_DEFAULT
from aiosmtpd.handlers import Mailbox
port, maildir, cert, key, user, password, mechanisms, implicit, failures, size, capture = sys.argv[1:12]
context = None
if cert:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
def check(server, session, envelope, mechanism, data):
    if capture:
        with open(capture, "ab") as f:
            f.write(bytes(data.login or b"") + b":" + bytes(data.password or b"") + b"\n")
        return AuthResult(success=True, handled=False)
    return AuthResult(success=data.login == user.encode() and data.password == password.encode(), handled=False)
excluded = [m for m in ("LOGIN", "PLAIN") if mechanisms and m not in mechanisms.split()]
class Greylist(Mailbox):
    left = int(failures)
    async def handle_DATA(self, server, session, envelope):
        if Greylist.left > 0:
            Greylist.left -= 1
            return "451 4.7.1 Try again later"
        return await super().handle_DATA(server, session, envelope)
handler = Greylist(maildir)
starttls = context if implicit != "1" else None
def make():
    return SMTP(handler, hostname="localhost", tls_context=starttls, require_starttls=starttls is not None,
                authenticator=check if user or capture else None, auth_required=bool(user),
                auth_require_tls=starttls is not None, auth_exclude_mechanism=excluded,
                data_size_limit=int(size) if size else DATA_SIZE_DEFAULT)
# "localhost" is ::1 as well, and the client tries it first: a port held
# there by another program would take the mail. Both, where IPv6 is.
hosts = ["127.0.0.1"]
try:
    probe = socket.socket(socket.AF_INET6)
    probe.bind(("::1", 0))
    probe.close()
    hosts.append("::1")
except OSError:
    pass
loop = asyncio.new_event_loop()
try:
    loop.run_until_complete(loop.create_server(make, host=hosts, port=int(port),
                                               ssl=context if implicit == "1" else None))
except OSError as e:
    sys.stderr.write("bind: %s\n" % e)
    sys.exit(3)
loop.run_forever()
)py";

    static std::string drain(int fd)
    {
        std::string s;
        char buf[4096];
        pollfd p {fd, POLLIN, 0};
        while (poll(&p, 1, 100) > 0) {
            ssize_t const k = read(fd, buf, sizeof buf);
            if (k <= 0)
                break;
            s.append(buf, size_t(k));
        }
        return s;
    }
};

} // namespace test_support
