#pragma once
// The process-wide log. Code logs through log_msg(group, level, text[,
// attachment]), which asks log_check_condition before the text is even
// evaluated, so a suppressed message costs two loads and a compare and no
// formatting. Entries are folded when repeated, kept in memory for the web
// pages, and written by the logging thread to the dated log file, standard
// error and the remote syslog server.
//
// Levels: 0 most severe .. 9 most detailed.

#include <atomic>
#include <ctime>
#include <list>

#include "foundation/mutex.h"
#include "foundation/str.h"
#include "foundation/timestamp.h"

struct log_entry {
    int level;
    atimestamp time;
    str text;
    str attachment;
};

// The numbers are those the settings store and the log switches use.
enum class log_group : int {
    general = 0,
    sip = 1,
    media = 2,
    app = 3,
    email = 4,
    web = 5,
    registration = 6,
    snmp = 7,
    trunk = 8,
    soap = 9,
    tftp = 10,
    web_client = 11,
    pstn = 12,
    tls = 13,
    ldap = 14,
};
constexpr int log_groups = 15;

// Read without a lock on every log call, on every thread; written by start-up
// and settings. Relaxed loads: a switch needs no order with anything else, and
// the suppressed-message check stays two plain loads and a compare.
extern std::atomic<bool> log_up;
extern std::atomic<int> level;
extern std::atomic<bool> log_enabled[log_groups];
extern std::atomic<bool> log_stderr;

// Guards the in-memory log, the queue of the logging thread, the repeat
// folding and the log file. Never destroyed: threads still log while exit()
// runs the static destructors.
extern mutex& log_mutex;
extern std::list<log_entry>& log_entries; // never destroyed

inline bool log_check_condition(log_group group, int lvl)
{
    if (!log_up.load(std::memory_order_relaxed))
        return false;
    int const g = int(group);
    if (g >= 0 && g < log_groups && !log_enabled[g].load(std::memory_order_relaxed))
        return false;
    return lvl <= level.load(std::memory_order_relaxed);
}

// Takes the entry whatever the level: for callers that asked
// log_check_condition themselves because they build the text in several steps.
void log_add_message(log_group group, int lvl, str const& text, str const& attachment);
inline void log_add_message(log_group group, int lvl, str const& text) { log_add_message(group, lvl, text, str::null); }

// The one logging entry: log_msg(log_group::sip, 5, str::sprintf(...)) or with
// an attachment as fourth argument. A macro so that the text and attachment
// are not evaluated at all when the group or level is off.
#define log_msg(group, lvl, ...)                                                                                       \
    do {                                                                                                               \
        log_group const log_msg_group_ = (group);                                                                      \
        int const log_msg_level_ = (lvl);                                                                              \
        if (log_check_condition(log_msg_group_, log_msg_level_))                                                       \
            log_add_message(log_msg_group_, log_msg_level_, __VA_ARGS__);                                              \
    } while (0)

void write_log(int lvl, str const& text, str const& attachment);
int get_log_level();
void set_log_level(int lvl);
void set_log_group(int group, bool on);
void set_log_length(int n);
void set_log_stderr(bool on);
void set_log_file(str const& pattern);
void clear_log();
int log_entries_size();
str get_log_line(int lvl, str const& text, str const& attachment, tm* t);
void get_localtime(long const& seconds, tm& t);
[[noreturn]] void run_logging_loop();
// One pass of the logging thread over the entries queued so far: what the
// thread does after each wake-up.
void drain_log_queue();

// Settings the foundation reads itself: the logging thread's "log_keep", the
// local routes' "ip_routing_list". The settings store, above the foundation,
// installs its reader at start-up; until then every setting reads as empty.
extern str (*log_read_setting)(char const* name);

// The remote syslog client (runtime/syslog_client.h), which installs itself
// when a server is set; called by the logging thread under log_mutex.
extern void (*log_remote_syslog)(int level, str const& text, str const& attachment, tm* t);

// Logs once (general group, level 9) a text that would repeat on every call
// (a handler that is not installed, say).
// Counted as said only once the log takes it: before the log is up nothing
// would be written.
void log_once(std::atomic<bool>& said, char const* text);
