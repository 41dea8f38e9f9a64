#pragma once
// Reading the in-memory log from a test: one copy instead of a loop over
// log_entries under log_mutex in every file. The log folds a repeated entry
// into the next different one, so each helper that empties it first logs a
// distinct marker of its own.

#include <string>
#include <vector>

#include "foundation/str.h"
#include "foundation/trace.h"
#include "tests/support/text.h"

namespace test_support {

struct logged {
    int level;
    std::string text;
    std::string attachment;
};

// Logs "<topic> <n>", n counting up for the whole process: a line equal to
// no earlier one, whatever tests ran before. The log folds a line equal to the
// one before into a "Last message repeated" entry written ahead of the next
// different line, so a fixed marker logged by two tests in a row would put
// that entry into the second test's log.
inline void log_distinct_marker(char const* topic)
{
    static int markers = 0;
    log_add_message(log_group::general, 9, str::sprintf("%s %d", str::arg_str(str(topic)), str::arg_int(++markers)),
        str::null);
}

// The log up at level 9 with every group on, then emptied; a distinct entry
// first, so that the log's folding of repeated lines hides nothing a test
// looks for.
inline void open_test_log(char const* marker)
{
    log_up = true;
    set_log_level(9);
    for (int g = 0; g < log_groups; g++)
        set_log_group(g, true);
    set_log_length(100);
    log_distinct_marker(marker);
    clear_log();
}

// Every entry now in the in-memory log, oldest first.
inline std::vector<logged> logged_now()
{
    std::vector<logged> r;
    log_mutex.lock();
    for (auto const& e : log_entries)
        r.push_back({e.level, test_text::text(e.text), test_text::text(e.attachment)});
    log_mutex.unlock();
    return r;
}

// The texts alone.
inline std::vector<std::string> log_texts()
{
    std::vector<std::string> r;
    for (logged& e : logged_now())
        r.push_back(std::move(e.text));
    return r;
}

// Whether an entry's text is exactly `text`.
inline bool logged_exactly(std::string const& text)
{
    for (logged const& e : logged_now())
        if (e.text == text)
            return true;
    return false;
}

// Whether an entry's text holds `needle`.
inline bool logged_containing(std::string const& needle)
{
    for (logged const& e : logged_now())
        if (e.text.find(needle) != std::string::npos)
            return true;
    return false;
}

// Empties the log behind a distinct entry of its own, so that the next
// message is never folded into an equal one logged before.
inline void forget_log()
{
    log_distinct_marker("test marker");
    log_mutex.lock();
    log_entries.clear();
    log_mutex.unlock();
}

// What was logged since the last forget_log, which it then does.
inline std::vector<logged> take_log()
{
    std::vector<logged> r = logged_now();
    forget_log();
    return r;
}

} // namespace test_support
