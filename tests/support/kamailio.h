#pragma once
// Kamailio as a provider's registrar on a free UDP port of 127.0.0.1, in a
// temporary directory of its own: one account ("user" with "password")
// proves itself by Digest (qop auth), every other user registers freely, and
// a request to a registered user goes to its binding. Asked to, it takes
// calls only from its customer, as a provider does: every new INVITE is
// challenged for that account's Digest (proxy authentication). Its location
// table is
// read over the control socket with kamcmd. Given a certificate and key
// (PEM files), it also takes SIP over TLS on a TCP port of its own (its tls
// module, which asks nothing of its clients). Serving once it answers an
// OPTIONS; killed, with its children, when the object goes. A port taken
// between choosing and binding (tests run in parallel) makes it exit: then
// another.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/ports.h"
#include "tests/support/tools.h"

extern char** environ;

namespace test_support {

class kamailio {
public:
    static constexpr char const* program = "/usr/sbin/kamailio";
    static constexpr char const* control_program = "/usr/sbin/kamcmd";
    static constexpr char const* tls_module = "/usr/lib/x86_64-linux-gnu/kamailio/modules/tls.so";

    // The server's certificate (chain) and key for SIP over TLS, as PEM
    // files; set before start.
    std::string tls_certificate, tls_key;

    // `challenge_calls`: new INVITEs must carry the account's credentials.
    bool start(std::string const& user, std::string const& password, bool challenge_calls = false)
    {
        char dir_template[] = "/tmp/tolmund-kamailio-XXXXXX";
        if (!mkdtemp(dir_template))
            return false;
        dir = dir_template;
        for (int attempt = 0; attempt < 5; attempt++) {
            port = free_port(SOCK_DGRAM);
            if (port == 0)
                return false;
            if (!tls_certificate.empty() && (tls_port = free_port(SOCK_STREAM)) == 0)
                return false;
            write_config(user, password, challenge_calls);
            if (spawn())
                return true;
            stop();
        }
        return false;
    }
    ~kamailio()
    {
        stop();
        if (!dir.empty()) {
            std::string const rm = "rm -rf '" + dir + "'";
            [[maybe_unused]] int r = std::system(rm.c_str());
        }
    }
    void stop()
    {
        if (pid > 0) {
            // Its own process group: the children go with it.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }

    // The location table as kamcmd prints it; empty when it cannot be read.
    std::string location_table() const { return control("ul.dump"); }

    // Polls the location table for an address of record, with a deadline.
    bool registered(std::string const& aor, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (location_table().find("AoR: " + aor) != std::string::npos)
                return true;
            poll(nullptr, 0, 100); // polling the provider's table, with a deadline
        }
        return false;
    }

    // A counter of the server ("core:rcv_requests_invite"); -1 when it
    // cannot be read.
    long statistic(std::string const& name) const
    {
        std::string const out = "\n" + control("stats.get_statistics all");
        size_t const at = out.find("\n" + name + " = ") + 1;
        return at == 0 ? -1 : std::atol(out.c_str() + at + name.size() + 3);
    }

    // What kamcmd prints for a command over the control socket.
    std::string control(std::string const& what) const
    {
        std::string const command =
            std::string(control_program) + " -s unix:" + dir + "/kamailio_ctl " + what + " 2>&1";
        std::string out;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
                out.append(buffer, n);
            pclose(p);
        }
        return out;
    }

    int port = 0;
    int tls_port = 0; // with a certificate only
    pid_t pid = -1;
    std::string dir;

private:
    void write_config(std::string const& user, std::string const& password, bool challenge_calls)
    {
        // A call is the account's when its Digest checks against the
        // password and names the account.
        std::string const calls = !challenge_calls ? std::string()
                                                   : "  if (is_method(\"INVITE\")) {\n"
                                                     "    if (!pv_proxy_authenticate(\"$fd\", \"" +
                password + "\", \"0\") || $au != \"" + user +
                "\") {\n"
                "      proxy_challenge(\"$fd\", \"1\");\n"
                "      exit;\n"
                "    }\n"
                "    consume_credentials();\n"
                "  }\n";
        bool const tls = !tls_certificate.empty();
        std::string tls_lines;
        if (tls) {
            std::string const tls_cfg = dir + "/tls.cfg";
            std::string const t = "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                  "require_certificate = no\nprivate_key = " +
                tls_key + "\ncertificate = " + tls_certificate +
                "\n[client:default]\nverify_certificate = no\nrequire_certificate = no\n";
            if (FILE* f = fopen(tls_cfg.c_str(), "w")) {
                fwrite(t.data(), 1, t.size(), f);
                fclose(f);
            }
            tls_lines = "loadmodule \"tls.so\"\nmodparam(\"tls\", \"config\", \"" + tls_cfg + "\")\n";
        }
        std::string const cfg = "#!KAMAILIO\n"
                                "debug=1\n"
                                "log_stderror=yes\n"
                                "children=2\n" +
            std::string(tls ? "enable_tls=yes\ntcp_children=2\nlisten=tls:127.0.0.1:" + std::to_string(tls_port) + "\n"
                            : "disable_tcp=yes\n") +
            "auto_aliases=no\n"
            "listen=udp:127.0.0.1:" +
            std::to_string(port) +
            "\n"
            "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n" + tls_lines +
            "loadmodule \"kex.so\"\n"
            "loadmodule \"corex.so\"\n"
            "loadmodule \"tm.so\"\n"
            "loadmodule \"sl.so\"\n"
            "loadmodule \"rr.so\"\n"
            "loadmodule \"pv.so\"\n"
            "loadmodule \"maxfwd.so\"\n"
            "loadmodule \"textops.so\"\n"
            "loadmodule \"siputils.so\"\n"
            "loadmodule \"usrloc.so\"\n"
            "loadmodule \"registrar.so\"\n"
            "loadmodule \"auth.so\"\n"
            "loadmodule \"ctl.so\"\n"
            "modparam(\"usrloc\", \"db_mode\", 0)\n"
            "modparam(\"registrar\", \"min_expires\", 1)\n"
            "modparam(\"auth\", \"qop\", \"auth\")\n"
            "modparam(\"ctl\", \"binrpc\", \"unix:" +
            dir +
            "/kamailio_ctl\")\n"
            "request_route {\n"
            "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
            "  if (is_method(\"OPTIONS\") && $rU == $null) { sl_send_reply(\"200\", \"Alive\"); exit; }\n"
            "  if (is_method(\"REGISTER\")) {\n"
            "    if ($tU == \"" +
            user + "\" || $au == \"" + user +
            "\") {\n"
            "      if (!pv_www_authenticate(\"$td\", \"" +
            password +
            "\", \"0\")) {\n"
            "        www_challenge(\"$td\", \"1\");\n"
            "        exit;\n"
            "      }\n"
            "      consume_credentials();\n"
            "    }\n"
            "    if (!save(\"location\")) sl_reply_error();\n"
            "    exit;\n"
            "  }\n"
            "  if (has_totag()) {\n"
            "    if (loose_route()) { t_relay(); exit; }\n"
            "    if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
            "    sl_send_reply(\"404\", \"Not here\");\n"
            "    exit;\n"
            "  }\n"
            "  if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n" +
            calls + "  if (is_method(\"INVITE\")) record_route();\n"
            "  if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
            "  t_relay();\n"
            "}\n";
        std::string const path = dir + "/kamailio.cfg";
        if (FILE* f = fopen(path.c_str(), "w")) {
            fwrite(cfg.data(), 1, cfg.size(), f);
            fclose(f);
        }
    }

    bool spawn()
    {
        std::string const cfg = dir + "/kamailio.cfg";
        std::string const log = dir + "/kamailio.log";
        // OpenSSL wants more shared memory than the plain server.
        std::string const shared = tls_certificate.empty() ? "16" : "64";
        std::vector<std::string> args = {program, "-f", cfg, "-DD", "-E", "-m", shared, "-M", "4", "-Y", dir};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&files, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        int const spawned = posix_spawn(&pid, argv[0], &files, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) {
            pid = -1;
            return false;
        }
        // Serving once an OPTIONS to the server itself is answered.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in self {};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
        socklen_t len = sizeof self;
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
        int const own = ntohs(self.sin_port);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool serving = false;
        for (int n = 0; !serving && std::chrono::steady_clock::now() < deadline; n++) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::string const options = "OPTIONS sip:127.0.0.1:" + std::to_string(port) +
                " SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.1:" +
                std::to_string(own) + ";branch=z9hG4bK-probe" + std::to_string(n) +
                "\r\nFrom: <sip:probe@127.0.0.1>;tag=p\r\nTo: <sip:127.0.0.1>\r\nCall-ID: probe-" + std::to_string(n) +
                "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 5\r\nContent-Length: 0\r\n\r\n";
            sendto(fd, options.data(), options.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p {fd, POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                char buf[2048];
                ssize_t const got = recv(fd, buf, sizeof buf, 0);
                serving = got > 0 && std::string(buf, size_t(got)).rfind("SIP/2.0 200", 0) == 0;
            }
        }
        close(fd);
        return serving;
    }
};

} // namespace test_support
