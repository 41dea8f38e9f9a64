#include "tests/support/daemon.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/mutex.h"
#include "tests/runtime/child_process.h"
#include "tests/support/ports.h"

namespace test_support {

namespace {

using steady = std::chrono::steady_clock;

int ms_left(steady::time_point deadline)
{
    auto const left = std::chrono::duration_cast<milliseconds>(deadline - steady::now()).count();
    return left > 0 ? int(left) : 0;
}

std::string xml_escape(std::string const& v)
{
    std::string r;
    for (char c : v) {
        if (c == '&')
            r += "&amp;";
        else if (c == '<')
            r += "&lt;";
        else if (c == '>')
            r += "&gt;";
        else
            r += c;
    }
    return r;
}

} // namespace

std::string tolmund_binary() { return TOLMUND_BINARY; }

std::string source_dir() { return TOLMUND_SOURCE_DIR; }

std::string prompts_dir() { return TOLMUND_PROMPTS; }

std::string build_dir() { return TOLMUND_BUILD_DIR; }

daemon_process::daemon_process() = default;

std::string lock_alerts(std::string const& dir)
{
    std::string found;
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string const name = entry.path().filename().string();
        if (name.rfind("log", 0) != 0 || !entry.is_regular_file(ec))
            continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("ALERT: ", 0) == 0 && line.find("Mutex") != std::string::npos)
                found += name + ": " + line + "\n";
    }
    return found;
}

daemon_process::~daemon_process()
{
    stop();
    // A lock taken twice by one thread is a fault of its order, which the
    // daemon can only report in its log: the test that saw it fails.
    if (!dir_.empty()) {
        std::string const alerts = lock_alerts(dir_);
        if (!alerts.empty())
            ADD_FAILURE() << "the daemon reported a lock taken twice:\n" << alerts;
    }
    std::error_code ec;
    if (!root_.empty())
        std::filesystem::remove_all(root_, ec);
}

bool daemon_process::make_directories()
{
    if (!root_.empty())
        return true;
    char const* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolmund-test-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        error = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    root_ = pattern;
    dir_ = root_ + "/work";
    if (mkdir(dir_.c_str(), 0700) != 0) {
        error = std::string("mkdir: ") + strerror(errno);
        return false;
    }
    return true;
}

void daemon_process::choose_ports()
{
    // Distinct stream ports: the free-port probe may hand out one twice.
    std::vector<int> taken;
    auto fresh_tcp = [&taken] {
        for (int attempt = 0; attempt < 20; attempt++) {
            int const p = free_port(SOCK_STREAM);
            bool seen = false;
            for (int t : taken)
                seen = seen || t == p;
            if (p && !seen) {
                taken.push_back(p);
                return p;
            }
        }
        return 0;
    };
    http_port = fresh_tcp();
    https_port = fresh_tcp();
    sip_tcp_port = fresh_tcp();
    sip_tls_port = fresh_tcp();
    sip_udp_port = free_port(SOCK_DGRAM);
}

bool daemon_process::write_config(options const& o)
{
    std::map<std::string, std::string> settings = {
        {"ip_http_port", std::to_string(http_port)},
        {"ip_https_port", std::to_string(https_port)},
        {"ip_sip_udp_port", std::to_string(sip_udp_port)},
        {"ip_sip_tcp_port", std::to_string(sip_tcp_port)},
        {"ip_sip_tls_port", std::to_string(sip_tls_port)},
        {"ip_ldap_port", ""},
        {"ip_snmp_port", ""},
        {"ip_tftp_port", ""},
        {"ip_ntp_port", ""},
        // The web server's pauses (5 s after a failed credential, 1 s before
        // every redirect, the first visit's and each login's among them) would
        // add seconds to most web tests; the tests that time a pause set it
        // themselves, an empty value keeping the daemon's own.
        {"web_failure_pause", "50"},
        {"web_redirect_pause", "0"},
        // Nor do they wait for the pacing of accepted web connections (one
        // per 200 ms by default), which most web tests would meet at every
        // request, or of SIP stream connections (one per 500 ms from each
        // address); the tests of the pacing set a rate.
        {"http_rate", "0"},
        {"sip_rate", "0"},
    };
    for (auto const& [name, value] : o.settings)
        settings[name] = value;
    std::string xml = "<pbx-config>";
    for (auto const& [name, value] : settings)
        xml += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
    xml += "</pbx-config>\n";
    std::vector<std::string> names = {"pbx.xml"};
    names.insert(names.end(), o.config_copies.begin(), o.config_copies.end());
    for (auto const& name : names) {
        std::ofstream f(dir_ + "/" + name, std::ios::trunc);
        f << xml;
        f.close();
        if (!f) {
            error = "cannot write " + name;
            return false;
        }
    }
    return true;
}

bool daemon_process::write_rows(options const& o)
{
    std::map<std::string, int> next_id;
    for (table_row const& r : o.rows) {
        std::string const folder = dir_ + "/" + r.table;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<row>";
        for (auto const& [name, value] : r.columns)
            xml += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
        xml += "</row>";
        std::ofstream f(folder + "/" + std::to_string(r.id) + ".xml", std::ios::binary | std::ios::trunc);
        f << xml;
        f.close();
        if (!f) {
            error = "cannot write a row of " + r.table;
            return false;
        }
        int& next = next_id[r.table];
        next = std::max(next, r.id + 1);
    }
    for (auto const& [table, next] : next_id) {
        std::ofstream f(dir_ + "/" + table + "/index.txt", std::ios::binary | std::ios::trunc);
        f << next;
    }
    return true;
}

bool daemon_process::prepare()
{
    if (!make_directories())
        return false;
    if (!http_port)
        choose_ports();
    return true;
}

// The ready row into a directory that has no certificates yet, private as
// the daemon keeps it.
bool daemon_process::seed_own_key()
{
    std::string const tables = dir_ + "/certificates";
    struct stat st {};
    if (stat(tables.c_str(), &st) == 0)
        return true;
    std::ifstream in(OWN_KEY_ROW, std::ios::binary);
    std::stringstream row;
    row << in.rdbuf();
    if (!in || row.str().empty()) {
        error = std::string("no ready-made key row at ") + OWN_KEY_ROW;
        return false;
    }
    if (mkdir(tables.c_str(), 0700) != 0) {
        error = std::string("mkdir: ") + strerror(errno);
        return false;
    }
    for (auto const& [name, content] : {std::pair<std::string, std::string> {"1.xml", row.str()}, {"index.txt", "2"}}) {
        int const fd = open((tables + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        bool const ok = fd >= 0 && write(fd, content.data(), content.size()) == ssize_t(content.size());
        if (fd >= 0)
            close(fd);
        if (!ok) {
            error = "cannot write " + tables + "/" + name;
            return false;
        }
    }
    return true;
}

bool daemon_process::launch(options const& o)
{
    if (running()) {
        error = "already running";
        return false;
    }
    stop(); // the reader and descriptors of an earlier run
    error.clear();
    if (!prepare())
        return false;
    if (!o.own_key && !seed_own_key())
        return false;
    std::vector<std::string> args;
    if (!o.exact_args)
        args = {"--no-daemon", "--dir", dir_};
    if (o.fresh) {
        args.insert(args.end(),
            {"--no-check-ports", "--http-port", std::to_string(http_port), "--https-port", std::to_string(https_port)});
    } else if (!write_config(o)) {
        return false;
    }
    if (!write_rows(o))
        return false;
    args.insert(args.end(), o.args.begin(), o.args.end());
    return spawn(args, o.in_dir ? dir_ : root_, o.descriptor_limit, o.descriptor_hard_limit, o.cpus);
}

bool daemon_process::start(options const& o)
{
    // A port found free may be taken by another process before the daemon
    // binds it (tests run side by side); only then is it worth another try.
    bool const ours = !o.settings.count("ip_http_port") && !o.settings.count("ip_https_port");
    options tried = o;
    // A try that ended on a port may have changed the directory already (a
    // first start restores its shipped configuration): the next one starts
    // from what the test prepared, not from what the failed try left.
    if (!prepare())
        return false;
    std::set<std::string> prepared;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        prepared.insert(it->path().string());
    auto const again = [&] {
        std::filesystem::remove(dir_ + "/pbx_startup_err.txt");
        std::vector<std::filesystem::path> added;
        for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (!prepared.count(it->path().string()))
                added.push_back(it->path());
        for (auto const& path : added)
            std::filesystem::remove_all(path, ec);
        choose_ports();
    };
    for (int attempt = 0; attempt < o.tries; attempt++) {
        if (o.choose_ports)
            o.choose_ports(tried);
        if (!launch(tried))
            return false;
        if (wait_for_output("Serving ", o.start_timeout)) {
            // A side service's port is passed over when it is taken (only
            // the web's end the start), so one chosen free that another test
            // bound meanwhile leaves the service off: worth another try. The
            // last try stands, so a service that never opens still shows.
            if (o.choose_ports && attempt + 1 < o.tries && side_port_passed_over(o, tried)) {
                stop();
                again();
                continue;
            }
            return true;
        }
        bool const ended = wait_exit(milliseconds(5000));
        std::string const out = output();
        if (ended && exit_code_ == 1 && ended_on_a_port() && (ours || o.choose_ports) && attempt + 1 < o.tries) {
            again();
            continue;
        }
        error = ended ? "the daemon ended (code " + std::to_string(exit_code_) + ", signal " +
                std::to_string(exit_signal_) + ") before it served"
                      : "the daemon did not serve within " + std::to_string(o.start_timeout.count()) + " ms";
        error += "; its standard error:\n" + out;
        if (ended_on_a_port())
            error += "\n(after " + std::to_string(attempt + 1) + " tries on fresh ports)";
        stop();
        return false;
    }
    error = "no free ports after " + std::to_string(o.tries) + " tries";
    return false;
}

bool daemon_process::side_port_passed_over(options const& o, options const& tried) const
{
    struct side {
        char const* setting;
        char const* off; // the start-up line's words when it is off
    } const sides[] = {{"ip_snmp_port", "SNMP off ("}, {"ip_tftp_port", "TFTP off ("}, {"ip_ntp_port", "SNTP off ("}};
    std::string const out = output();
    std::string const start_up = out.substr(0, out.find("Serving "));
    for (side const& s : sides) {
        auto const chosen = tried.settings.find(s.setting);
        if (chosen == tried.settings.end() || chosen->second.empty())
            continue;
        auto const given = o.settings.find(s.setting);
        if (given != o.settings.end() && given->second == chosen->second)
            continue; // the test's own, not chosen for this try
        if (start_up.find(s.off) != std::string::npos)
            return true;
    }
    return false;
}

bool daemon_process::ended_on_a_port() const
{
    return read_file("pbx_startup_err.txt").find("Could not open") != std::string::npos;
}

bool daemon_process::spawn(std::vector<std::string> const& args, std::string const& start_dir, unsigned long soft_descriptors,
    unsigned long hard_descriptors, int cpus)
{
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    rlimit const descriptors {rlim_t(soft_descriptors), rlim_t(hard_descriptors ? hard_descriptors : soft_descriptors)};
    // The first CPUs of the test's own: on a machine with fewer, all of them.
    cpu_set_t own, chosen;
    CPU_ZERO(&chosen);
    if (cpus > 0 && sched_getaffinity(0, sizeof own, &own) == 0)
        for (int i = 0, taken = 0; i < CPU_SETSIZE && taken < cpus; i++)
            if (CPU_ISSET(i, &own)) {
                CPU_SET(i, &chosen);
                taken++;
            }
    spawned_child const c =
        spawn_child(tolmund_binary(), args, start_dir, descriptors, CPU_COUNT(&chosen) > 0 ? &chosen : nullptr);
    if (c.pid < 0) {
        error = c.error;
        for (int fd : {stop_pipe_[0], stop_pipe_[1]})
            ::close(fd);
        stop_pipe_[0] = stop_pipe_[1] = -1;
        return false;
    }
    pid_ = c.pid;
    reaped_ = false;
    exit_code_ = -1;
    exit_signal_ = 0;
    pid_fd_ = int(syscall(SYS_pidfd_open, pid_, 0));
    out_fd_ = c.out_fd;
    err_fd_ = c.err_fd;
    {
        std::lock_guard<std::mutex> l(m_);
        out_.clear();
        err_.clear();
        eof_ = false;
    }
    // The test process has two threads from here on, and the string
    // allocator takes its lock only outside
    // single-thread mode.
    if (single_thread_mode)
        single_thread_mode = false;
    reader_ = std::thread([this] { read_output(); });
    if (pid_fd_ < 0) {
        error = std::string("pidfd_open: ") + strerror(errno);
        stop();
        return false;
    }
    return true;
}

void daemon_process::read_output()
{
    int fds[2] = {out_fd_, err_fd_};
    for (;;) {
        pollfd p[3];
        int which[3];
        int n = 0;
        for (int k = 0; k < 2; k++)
            if (fds[k] >= 0) {
                p[n] = {fds[k], POLLIN, 0};
                which[n++] = k;
            }
        if (n == 0)
            break;
        p[n] = {stop_pipe_[0], POLLIN, 0};
        which[n++] = 2;
        if (poll(p, nfds_t(n), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        bool stop_now = false;
        for (int j = 0; j < n; j++) {
            if (!p[j].revents)
                continue;
            if (which[j] == 2) {
                stop_now = true;
                continue;
            }
            int const k = which[j];
            char buf[4096];
            ssize_t const got = read(fds[k], buf, sizeof buf);
            if (got > 0) {
                std::lock_guard<std::mutex> l(m_);
                (k == 0 ? out_ : err_).append(buf, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                fds[k] = -1;
            }
        }
        changed_.notify_all();
        if (stop_now)
            break;
    }
    {
        std::lock_guard<std::mutex> l(m_);
        eof_ = true;
    }
    changed_.notify_all();
}

void daemon_process::finish_reader()
{
    if (reader_.joinable()) {
        if (stop_pipe_[1] >= 0)
            (void)!write(stop_pipe_[1], "x", 1);
        reader_.join();
    }
    for (int* fd : {&out_fd_, &err_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

bool daemon_process::stop()
{
    bool const was_running = pid_ > 0 && !reaped_ && !wait_exit(milliseconds(0));
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) { }
        reaped_ = true;
        exit_code_ = -1;
        exit_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        if (WIFEXITED(status))
            exit_code_ = WEXITSTATUS(status);
    }
    // The daemon's output is read to its end (it closes with the process)
    // before the reader is told to stop.
    {
        std::unique_lock<std::mutex> l(m_);
        if (reader_.joinable())
            changed_.wait_for(l, milliseconds(2000), [this] { return eof_; });
    }
    finish_reader();
    if (pid_fd_ >= 0)
        ::close(pid_fd_);
    pid_fd_ = -1;
    return was_running;
}

bool daemon_process::stop_in_order(int sig, milliseconds timeout)
{
    bool const asked = running() && kill(pid_, sig) == 0;
    bool const ended = asked && wait_exit(timeout);
    stop();
    return ended && exit_code_ == 0;
}

bool daemon_process::wait_exit(milliseconds timeout)
{
    if (pid_ <= 0)
        return false;
    if (reaped_)
        return true;
    auto const deadline = steady::now() + timeout;
    for (;;) {
        pollfd p {pid_fd_, POLLIN, 0};
        int const r = poll(&p, 1, ms_left(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        break;
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_)
        return false;
    reaped_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    exit_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // What it wrote before it ended.
    std::unique_lock<std::mutex> l(m_);
    changed_.wait_for(l, milliseconds(ms_left(deadline) + 1000), [this] { return eof_; });
    return true;
}

namespace {

int occurrences(std::string const& in, std::string const& text)
{
    int n = 0;
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size()))
        n++;
    return n;
}

} // namespace

bool daemon_process::wait_for_output(std::string const& text, milliseconds timeout, int times)
{
    std::unique_lock<std::mutex> l(m_);
    changed_.wait_for(l, timeout, [&] { return occurrences(err_, text) >= times || eof_; });
    return occurrences(err_, text) >= times;
}

int daemon_process::count_output(std::string const& text) const
{
    std::lock_guard<std::mutex> l(m_);
    return occurrences(err_, text);
}

std::string daemon_process::output() const
{
    std::lock_guard<std::mutex> l(m_);
    return err_;
}

std::string daemon_process::output_out() const
{
    std::lock_guard<std::mutex> l(m_);
    return out_;
}

std::string daemon_process::read_file(std::string const& name) const
{
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<pid_t> processes_in(std::string const& dir)
{
    std::vector<pid_t> found;
    std::error_code ec;
    std::filesystem::path const wanted = std::filesystem::weakly_canonical(dir, ec);
    for (auto const& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string const name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code e;
        std::filesystem::path const cwd = std::filesystem::read_symlink(entry.path() / "cwd", e);
        if (!e && cwd == wanted)
            found.push_back(pid_t(std::stoi(name)));
    }
    return found;
}

bool kill_and_wait(pid_t pid, milliseconds timeout)
{
    int const fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    pollfd p {fd, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, int(timeout.count()))) < 0 && errno == EINTR) { }
    ::close(fd);
    return r == 1;
}

tcp_client::~tcp_client() { close(); }

void tcp_client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool tcp_client::connect(int port, milliseconds timeout) { return connect_from(source, port, timeout); }

int start_connect_from(std::string const& source, int port)
{
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (!source.empty()) {
        sockaddr_in from {};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool tcp_client::connect_from(std::string const& source, int port, milliseconds timeout)
{
    close();
    received.clear();
    fd_ = start_connect_from(source, port);
    if (fd_ < 0)
        return false;
    pollfd p {fd_, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, int(timeout.count())) != 1 || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close();
        return false;
    }
    return true;
}

bool tcp_client::send(std::string const& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t const n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p {fd_, POLLOUT, 0};
            if (poll(&p, 1, 5000) != 1)
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

int tcp_client::read_once(milliseconds timeout)
{
    if (fd_ < 0)
        return -1;
    pollfd p {fd_, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, int(timeout.count()))) < 0 && errno == EINTR) { }
    if (r != 1)
        return -1;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, 0)) < 0 && errno == EINTR) { }
    if (n > 0) {
        received.append(buf, size_t(n));
        return int(n);
    }
    // A reset is the peer closing with our bytes unread.
    if (n == 0 || errno == ECONNRESET)
        return 0;
    return -1;
}

bool tcp_client::quiet_for(milliseconds timeout)
{
    if (fd_ < 0)
        return false;
    pollfd p {fd_, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, int(timeout.count()))) < 0 && errno == EINTR) { }
    return r == 0;
}

bool tcp_client::read_until_closed(milliseconds timeout)
{
    auto const deadline = steady::now() + timeout;
    for (;;) {
        int const r = read_once(milliseconds(ms_left(deadline)));
        if (r == 0)
            return true;
        if (r < 0)
            return false;
    }
}

bool tcp_client::read_at_least(size_t n, milliseconds timeout)
{
    auto const deadline = steady::now() + timeout;
    while (received.size() < n) {
        if (read_once(milliseconds(ms_left(deadline))) <= 0)
            return false;
    }
    return true;
}

} // namespace test_support
