// The log: repeat folding, the in-memory list, and the logging thread that
// writes the dated log file, standard error and syslog.

#include "foundation/trace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/str_internal.h"
#include "foundation/syslog_client.h"

constinit std::atomic<bool> log_up {false};
constinit std::atomic<int> level {0};
constinit std::atomic<bool> log_enabled[log_groups] = {true};
constinit std::atomic<bool> log_stderr {false};

namespace {
constinit never_destroyed<mutex> log_lock {"log_mutex"};
}
constinit mutex& log_mutex = log_lock.v;
std::list<log_entry>& log_entries = *new std::list<log_entry>;

void (*log_remote_syslog)(int level, str const& text, str const& attachment, tm* t) = nullptr;
str (*log_read_setting)(char const* name) = [](char const*) { return str(); };

namespace {
// What the logging thread uses lives in storage that is never destroyed: the
// thread may still be at work while the process exits.
struct log_state {
    int loglen = 100;
    str setting_logfile;
    str current_logfilename;
    std::list<log_entry> file_entries;
    semaphore logging_sema;
    str last_message, last_attachment;
    int last_count = 0;
    int last_level = 0;
    // The last log file name refused as a symbolic link: said once, not for
    // every entry.
    str refused_link;
};
log_state& trace_state = *new log_state;

// The log file lives behind one descriptor number for the life of the
// process: alerts write to that number without any lock, so a later file is
// put behind it with dup3, and a closed log leaves /dev/null there, never a
// freed number that something else could reuse.
int log_fd = -1;
bool log_file_open = false;

// Write errors on the log are ignored.
void write_all(int fd, str const& text) { str_internal::write_all(fd, text.bytes(), text.length()); }

bool open_log_file(str name)
{
    // A symbolic link put in the log's place could aim the daemon's writes at
    // any file: it is not followed.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == ELOOP && trace_state.refused_link != name) {
            trace_state.refused_link = name;
            // Not through the log: this runs inside it, under log_mutex.
            str text = str::sprintf("Log file %s is a symbolic link, not opened", str::arg_str(name));
            str line = text;
            line += '\n';
            write_all(2, line);
            send_syslog(text);
        }
        return false;
    }
    trace_state.refused_link.clear();
    if (log_fd < 0) {
        log_fd = fd;
    } else {
        // dup2 would drop close-on-exec and leak the log into programs run
        // with system().
        dup3(fd, log_fd, O_CLOEXEC);
        ::close(fd);
    }
    log_file_open = true;
    alert_descriptor.store(log_fd, std::memory_order_release);
    return true;
}

void close_log_file()
{
    if (!log_file_open)
        return;
    alert_descriptor.store(-1, std::memory_order_release);
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup3(null_fd, log_fd, O_CLOEXEC);
        ::close(null_fd);
    }
    log_file_open = false;
}


// The pattern with its first "$" replaced by the local date of `seconds`.
str dated_name(str const& pattern, long seconds)
{
    int dollar = pattern.find(str("$"));
    if (dollar < 0)
        return pattern;
    tm t;
    get_localtime(seconds, t);
    return str::sprintf("%s%s-%s-%s%s", str::arg_str(pattern.leftstr(dollar)), str::arg_str(str(t.tm_year + 1900, 4)),
        str::arg_str(str(t.tm_mon + 1, 2)), str::arg_str(str(t.tm_mday, 2)), str::arg_str(pattern.substr(dollar + 1)));
}

void write_entry_nolock(log_entry const& e)
{
    long seconds = long(e.time.get_time());
    tm local;
    get_localtime(seconds, local);

    str name =
        trace_state.setting_logfile.contains_char('$') ? dated_name(trace_state.setting_logfile, seconds) : trace_state.setting_logfile;
    if (!trace_state.current_logfilename.empty() && trace_state.current_logfilename != name) {
        // The date rolled over or the pattern changed.
        close_log_file();
        trace_state.current_logfilename.clear();
        int keep = log_read_setting("log_keep").value();
        if (trace_state.setting_logfile.contains_char('$') && keep >= 1) {
            str old = dated_name(trace_state.setting_logfile, seconds - long(keep) * 86400 + 3600);
            ::unlink(old.c_str());
        }
    }
    if (!name.empty() && !log_file_open) {
        open_log_file(name);
        trace_state.current_logfilename = name; // also on failure: the next entry tries again
    }
    str line = get_log_line(e.level, e.text, e.attachment, &local);
    line += '\n';
    if (log_file_open)
        write_all(log_fd, line);
    if (log_stderr.load(std::memory_order_relaxed))
        write_all(2, line);
    if (log_remote_syslog)
        log_remote_syslog(e.level, e.text, e.attachment, &local);
}
}

void log_add_message(log_group, int lvl, str const& text, str const& attachment)
{
    log_mutex.lock();
    if (text == trace_state.last_message && attachment == trace_state.last_attachment) {
        trace_state.last_count++;
        trace_state.last_level = lvl;
        log_mutex.unlock();
        return;
    }
    trace_state.last_message = text;
    trace_state.last_attachment = attachment;
    if (trace_state.last_count > 0) {
        write_log(trace_state.last_level, str::sprintf("Last message repeated %d times", str::arg_int(trace_state.last_count + 1)),
            str::null);
        trace_state.last_count = 0;
    }
    write_log(lvl, text, attachment);
    log_mutex.unlock();
}

void write_log(int lvl, str const& text, str const& attachment)
{
    log_mutex.must_own("write_log");
    log_entry e {lvl, atimestamp::now(), text, attachment};
    log_entries.push_back(e);
    // A negative length keeps nothing, like 0.
    while (!log_entries.empty() && int(log_entries.size()) > (trace_state.loglen > 0 ? trace_state.loglen : 0))
        log_entries.pop_front();
    trace_state.file_entries.push_back(std::move(e));
    trace_state.logging_sema.signal();
}

int get_log_level() { return level.load(std::memory_order_relaxed); }

void set_log_level(int lvl) { level.store(lvl, std::memory_order_relaxed); }

void set_log_group(int group, bool on)
{
    if (group >= 0 && group < log_groups)
        log_enabled[group].store(on, std::memory_order_relaxed);
}

void set_log_length(int n)
{
    log_mutex.lock();
    trace_state.loglen = n;
    log_mutex.unlock();
}

void set_log_stderr(bool on) { log_stderr.store(on, std::memory_order_relaxed); }

void set_log_file(str const& pattern)
{
    log_mutex.lock();
    trace_state.setting_logfile = pattern;
    log_mutex.unlock();
}

void clear_log()
{
    log_mutex.lock();
    close_log_file();
    log_entries.clear();
    log_mutex.unlock();
}

int log_entries_size()
{
    log_mutex.must_own("log_entries_size");
    return int(log_entries.size());
}

str get_log_line(int lvl, str const& text, str const& attachment, tm* t)
{
    char stamp[24];
    int n = snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday,
        t->tm_hour, t->tm_min, t->tm_sec);
    str line = str::sprintf("[%d] %s: %s", str::arg_int(lvl), str::arg_str(str(stamp, n)), str::arg_str(text));
    if (!attachment.empty()) {
        line += '\n';
        line += attachment;
    }
    return line;
}

void get_localtime(long const& seconds, tm& t)
{
    time_t s = time_t(seconds);
    localtime_r(&s, &t);
}

void drain_log_queue()
{
    log_mutex.lock();
    while (!trace_state.file_entries.empty()) {
        write_entry_nolock(trace_state.file_entries.front());
        trace_state.file_entries.pop_front();
    }
    log_mutex.unlock();
}

void run_logging_loop()
{
    for (;;) {
        trace_state.logging_sema.wait(60000); // every wake-up and every minute drains
        drain_log_queue();
    }
}

void log_once(std::atomic<bool>& said, char const* text)
{
    if (said.load(std::memory_order_relaxed) || !log_check_condition(log_group::general, 9))
        return;
    if (!said.exchange(true))
        log_add_message(log_group::general, 9, str(text));
}
