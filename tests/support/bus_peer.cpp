#include "tests/support/bus_peer.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <utility>

#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/soap.h"
#include "bus/soap_vocab.h"
#include "foundation/timeout.h"
#include "foundation/xml_utils.h"
#include "runtime/locks.h"
#include "tests/support/text.h"

namespace test_support {

namespace {

bus_peer* current = nullptr;

// One handler per entry of the call-control table, telling the peer which.
template <int I> void handler(str const& body)
{
    if (current)
        current->on_message(I, body);
}

constexpr int max_entries = 40;

template <int... I> void fill(bus_handler* out, std::integer_sequence<int, I...>)
{
    ((out[I].handler = &handler<I>), ...);
}

// The call-control table's names with the peer's handlers.
bus_table peer_table()
{
    static bus_handler entries[max_entries];
    static bool built = false;
    if (!built) {
        fill(entries, std::make_integer_sequence<int, max_entries>());
        for (int i = 0; i < soap_table.size && i < max_entries; i++)
            entries[i].name = soap_table.entries[i].name;
        built = true;
    }
    return bus_table {entries, soap_table.size < max_entries ? soap_table.size : max_entries};
}

void add_field(void* context, str const& name, str const& value)
{
    auto& r = *static_cast<bus_record*>(context);
    r.fields.emplace_back(to_std(name), to_std(xml_tree::xml2txt(value)));
}

bus_record parse(str const& name, str const& body)
{
    bus_record r;
    r.name = to_std(get_tag(name));
    r.raw = to_std(body);
    bus_read_fields(body, &add_field, &r);
    return r;
}

void add_element(void* context, str const& name, str const& body)
{
    static_cast<std::vector<bus_record>*>(context)->push_back(parse(name, body));
}

} // namespace

std::string to_std(str const& v) { return test_text::text(v); }

std::string bus_record::field(std::string const& n) const
{
    std::string v;
    for (auto const& f : fields)
        if (f.first == n)
            v = f.second;
    return v;
}

bool bus_record::has(std::string const& n) const
{
    for (auto const& f : fields)
        if (f.first == n)
            return true;
    return false;
}

bus_peer::bus_peer(std::vector<bus_answer> answers)
    : answers_(std::move(answers))
{
    current = this;
}

bus_peer::~bus_peer()
{
    if (current == this)
        current = nullptr;
}

int bus_peer::pump()
{
    bus_table const table = peer_table();
    int n = 0;
    str envelope;
    while (ctrl_queue_pop(envelope)) {
        soap_dispatch(envelope, table);
        n++;
    }
    return n;
}

std::vector<bus_record> bus_peer::named(std::string const& name) const
{
    std::vector<bus_record> r;
    for (auto const& m : records_)
        if (m.name == name)
            r.push_back(m);
    return r;
}

void bus_peer::on_message(int index, str const& body)
{
    bus_record r = parse(*soap_table.entries[index].name, body);
    records_.push_back(r);
    for (auto const& a : answers_) {
        if (a.question != r.name || (!a.match_field.empty() && r.field(a.match_field) != a.match_value))
            continue;
        bus_fields fields {{"CallID", r.field("Call-ID")}};
        fields.insert(fields.end(), a.fields.begin(), a.fields.end());
        post(a.answer, fields);
        break;
    }
}

namespace {
str from_std(std::string const& v) { return str(v.data(), int(v.size())); }
} // namespace

str bus_peer::element(std::string const& name, bus_fields const& fields)
{
    str out = from_std("<sns:" + name + ">");
    for (auto const& f : fields)
        bus_add_text(out, from_std("<" + f.first + ">"), from_std("</" + f.first + ">"), from_std(f.second));
    out += from_std("</sns:" + name + ">");
    return out;
}

void bus_peer::post(std::string const& name, bus_fields const& fields) { soap_send(element(name, fields)); }

bool bus_peer::read(str const& envelope, std::vector<bus_record>& out)
{
    str root;
    return bus_read_envelope(envelope, soap::c_envelope, soap::c_body, root, &add_element, &out);
}

std::vector<bus_record> bus_peer::take_down()
{
    std::vector<bus_record> r;
    str envelope;
    while (srv_queue_pop(envelope))
        read(envelope, r);
    return r;
}

struct bus_timer_threads::state {
    std::atomic<bool> stop {false};
    std::thread sip, control;
    timeout wake_sip, wake_control;
};

namespace {
void serve(std::atomic<bool>& stop, timeout_queue& q, mutex& big_lock)
{
    semaphore s;
    big_lock.lock();
    while (!stop.load())
        serve_timeout_queue_once(q, s, &big_lock, false);
    big_lock.unlock();
}
void nothing() { }
} // namespace

bus_timer_threads::bus_timer_threads()
    : s_(new state)
{
    single_thread_mode = false;
    s_->sip = std::thread(serve, std::ref(s_->stop), std::ref(sip_thread_queue), std::ref(srv_run_mutex));
    s_->control = std::thread(serve, std::ref(s_->stop), std::ref(http_thread_queue), std::ref(ctrl_run_mutex));
}

bus_timer_threads::~bus_timer_threads()
{
    s_->stop = true;
    // A new first entry wakes each thread, which then sees the flag.
    s_->wake_sip.callback(sip_thread_queue, 0LL, callback_argument(&nothing));
    s_->wake_control.callback(http_thread_queue, 0LL, callback_argument(&nothing));
    s_->sip.join();
    s_->control.join();
    s_->wake_sip.clear();
    s_->wake_control.clear();
    delete s_;
}

} // namespace test_support
