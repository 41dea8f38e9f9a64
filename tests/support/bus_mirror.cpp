#include "tests/support/bus_mirror.h"

#include "bus/queue.h"
#include "bus/soap.h"
#include "foundation/mutex.h"
#include "runtime/locks.h"

namespace test_support {

namespace {
void clear_both()
{
    str e;
    while (srv_queue_pop(e)) {
    }
    while (ctrl_queue_pop(e)) {
    }
    pbxsrv_soap_timeout.clear();
    tolmund_soap_timeout.clear();
}
} // namespace

bus_mirror::bus_mirror() { clear_both(); }

bus_mirror::~bus_mirror() { clear_both(); }

void bus_mirror::post_up(std::string const& name, bus_fields const& fields)
{
    soap_send_request(bus_peer::element(name, fields));
}

int bus_mirror::deliver()
{
    mutex_lock lock(ctrl_run_mutex);
    int n = 0;
    str envelope;
    while (ctrl_queue_pop(envelope)) {
        soap_on_request(envelope);
        n++;
    }
    return n;
}

std::vector<bus_record> bus_mirror::take_down()
{
    std::vector<bus_record> got = bus_peer::take_down();
    records_.insert(records_.end(), got.begin(), got.end());
    return got;
}

std::vector<bus_record> bus_mirror::ask(std::string const& name, bus_fields const& fields)
{
    post_up(name, fields);
    deliver();
    return take_down();
}

} // namespace test_support
