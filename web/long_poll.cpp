#include "web/long_poll.h"

#include <cerrno>
#include <ctime>
#include <list>
#include <set>

#include "db/config.h"
#include "foundation/locks.h"
#include "foundation/mutex.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "web/ajax.h"
#include "web/http.h"

namespace {

// Sessions are added and removed under ctrl_run_mutex alone: a waiter takes
// it (before the list's lock, the order of the signalling side) whenever it
// looks at them, and holds nothing while it waits or sleeps.
struct wait_member {
    semaphore* sem;
    std::set<int> ids; // a copy: the session may go while its console waits
    int key;
    str session_id;
};
struct call_member {
    semaphore* sem;
    bool active;
};
struct im_member {
    semaphore* sem;
    std::set<int> ids;
    str content;
};

mutex wait_event_mutex, call_wait_event_mutex, wait_im_event_mutex;
std::list<wait_member> wait_members;
std::list<call_member> call_members;
std::list<im_member> wait_im_members;
str call_wait_token("0");
unsigned int call_sequence = 1;

void pause_ms(int ms)
{
    struct timespec t {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int draw_pause(int base)
{
    return base + static_cast<int>((static_cast<unsigned int>(utils::rand()) % 500));
}

// The caller holds wait_event_mutex.
void set_notification_content(str const& session_id, str const& content, str const& kind)
{
    auto const it = sessions.find(session_id);
    if (it == sessions.end())
        return;
    session& s = it->second;
    if (!s.console_poll.empty() && rtimestamp::now_quick().diff_s(s.console_poll) >= 180)
        return;
    if (kind == "extensions")
        s.notification.extension_changes += content;
    else if (kind == "calls")
        s.notification.call_changes += content;
    else if (kind == "orbit")
        s.notification.orbit_changes += content;
    s.notification.changed = true;
}

str partial_update(int account, int domain, str const& session_id)
{
    auto const it = sessions.find(session_id);
    if (it == sessions.end())
        return str();
    return ajax_send_partial_update(account, str::sprintf("%d", domain), it->second);
}

} // namespace

int long_poll_timeout_ms()
{
    int const ms = ctrl_read_registry(ctrl_settings::web_long_poll_timeout).value();
    return ms > 0 ? ms : 120000;
}

void console::post_state_change(int account, int domain, str const& content, str const& kind)
{
    if (ctrl_read_registry(ctrl_settings::web_console_disabled) == "true")
        return;
    mutex_lock lock(wait_event_mutex);
    for (auto& w : wait_members) {
        if (sessions.find(w.session_id) == sessions.end())
            continue;
        if (w.key == domain && w.ids.count(account)) {
            set_notification_content(w.session_id, content, kind);
            w.sem->signal();
        }
    }
}

bool console::watches(int account, int domain)
{
    mutex_lock lock(wait_event_mutex);
    for (auto const& w : wait_members)
        if (w.key == domain && w.ids.count(account) && sessions.find(w.session_id) != sessions.end())
            return true;
    return false;
}

void clear_notification_content(str const& session_id)
{
    mutex_lock lock(wait_event_mutex);
    auto const it = sessions.find(session_id);
    if (it != sessions.end())
        it->second.notification.clear();
}

str wait_for_state_change(int timeout_ms, int domain, int account, str const& session_id)
{
    // Entered holding ctrl_run_mutex, so the session can be read here.
    int const pause = draw_pause(500);
    semaphore sem;
    std::list<wait_member>::iterator me;
    {
        mutex_lock lock(wait_event_mutex);
        auto const it = sessions.find(session_id);
        if (it == sessions.end()) {
            if (log_check_condition(log_group::app, 5))
                log_add_message(log_group::app, 5, str("Warning: Monitoring without a session"));
            return str();
        }
        if (it->second.notification.changed) {
            wait_event_mutex.unlock();
            ctrl_run_mutex.unlock();
            pause_ms(pause);
            ctrl_run_mutex.lock();
            wait_event_mutex.lock();
            return partial_update(account, domain, session_id);
        }
        wait_members.push_front(wait_member {&sem, it->second.console_ids, domain, session_id});
        me = wait_members.begin();
    }
    ctrl_run_mutex.unlock();
    sem.wait(timeout_ms);
    // Changes coming during the pause land in this answer too.
    pause_ms(pause);
    ctrl_run_mutex.lock();
    mutex_lock lock(wait_event_mutex);
    str answer = partial_update(account, domain, session_id);
    wait_members.erase(me);
    return answer;
}

void signal_call_state_change()
{
    mutex_lock lock(call_wait_event_mutex);
    for (auto& c : call_members)
        if (c.active)
            c.sem->signal();
    call_wait_token = str::sprintf("%u", call_sequence++);
}

str wait_for_call_state_change(int timeout_ms, str const& token)
{
    ctrl_run_mutex.unlock();
    int const pause = draw_pause(1000);
    semaphore sem;
    call_wait_event_mutex.lock();
    if (token == call_wait_token) {
        call_members.push_front(call_member {&sem, true});
        auto const me = call_members.begin();
        call_wait_event_mutex.unlock();
        sem.wait(timeout_ms);
        pause_ms(pause);
        call_wait_event_mutex.lock();
        call_members.erase(me);
    } else {
        call_wait_event_mutex.unlock();
        pause_ms(pause);
        call_wait_event_mutex.lock();
    }
    str const answer = call_wait_token;
    call_wait_event_mutex.unlock();
    ctrl_run_mutex.lock();
    return answer;
}

void signal_im_agent(int account, str const& text)
{
    mutex_lock lock(wait_im_event_mutex);
    for (auto& m : wait_im_members)
        if (m.ids.count(account)) {
            m.content = text;
            m.sem->signal();
        }
}

str wait_for_im(int timeout_ms, int account)
{
    ctrl_run_mutex.unlock();
    int const pause = draw_pause(1000);
    semaphore sem;
    wait_im_event_mutex.lock();
    wait_im_members.push_front(im_member {&sem, {account}, str()});
    auto const me = wait_im_members.begin();
    wait_im_event_mutex.unlock();
    sem.wait(timeout_ms);
    pause_ms(pause);
    wait_im_event_mutex.lock();
    str const answer = me->content;
    wait_im_members.erase(me);
    wait_im_event_mutex.unlock();
    ctrl_run_mutex.lock();
    return answer;
}
