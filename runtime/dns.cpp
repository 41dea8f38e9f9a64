#include "runtime/dns.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/trace.h"
#include "foundation/utils.h"
#include "runtime/process.h"

bool (*dns_send_on_sip_socket)(str const& server, str const& datagram, int port) = nullptr;

int const retry_timeout[7] = {500, 1000, 2000, 4000, 4000, 4000, 4000};

namespace {

str const dot(".");
// Guards every field of the resolver; recursive, as process_answer goes
// through add_cache and cache_lookup.
constinit mutex m {"dns"};

// A cached alias chain longer than this, or one that loops, is a failure.
constexpr int max_alias = 8;
// Compression pointers followed in one name; each must point backwards too.
constexpr int max_pointers = 32;
constexpr int max_label = 63;
constexpr int max_name = 255; // wire form, with the final zero byte
constexpr int min_ttl = 60;
constexpr int negative_ttl = 60;
constexpr int dns_header_size = 12;
constexpr int record_header = 10; // TYPE, CLASS, TTL, RDLENGTH
constexpr int max_transmissions = 7;
// Own sockets open at once; beyond this a query goes out on the shared
// socket, so a flood of questions cannot use up the descriptors.
constexpr int max_query_sockets = 256;
constexpr int max_datagram = 4096;

constexpr int type_a = 1;
constexpr int type_cname = 5;
constexpr int type_aaaa = 28;
constexpr int type_srv = 33;
constexpr int type_naptr = 35;
constexpr int class_in = 1;

int wire_type(dns_resolver::dns_type type)
{
    switch (type) {
    case dns_resolver::dns_srv:
        return type_srv;
    case dns_resolver::dns_naptr:
        return type_naptr;
    case dns_resolver::dns_aaaa:
        return type_aaaa;
    default:
        return type_a;
    }
}

int get_short(unsigned char const* p) { return (p[0] << 8) | p[1]; }

int dns_get_long(unsigned char const* p)
{
    return static_cast<int>((static_cast<unsigned int>(p[0]) << 24) | (static_cast<unsigned int>(p[1]) << 16) |
        (static_cast<unsigned int>(p[2]) << 8) | p[3]);
}

// Names compare without regard to case, so keys are folded: a caller that
// writes Example.NET finds what the answer spelt example.net.
str make_key(str const& name, dns_resolver::dns_type type)
{
    return str::sprintf("%S %s", get_type(type), str::arg_str(name.tolower()));
}

// A name without a second dot-separated field gets the default domain.
str with_search_domain(str const& name, str const& domain)
{
    if (domain.empty() || !name.get_field(1, '.').empty())
        return name;
    return name + dot + domain;
}

// gethostbyname callers waiting for a question to end, by number.
constinit mutex waiters_lock {"dns_waiters"};
std::map<int, semaphore*> waiters;
int next_waiter = 1;

// One record of the answer section, its RDATA left in the datagram.
struct answer_record {
    str owner;
    int type;
    int rclass;
    int ttl;
    int rdata;
    int rdlength;
};

// A name inside RDATA must end exactly where the RDATA ends.
bool name_in_rdata(str const& datagram, int position, answer_record const& r, str& name)
{
    int next = 0;
    return get_domain_name(datagram, position, name, next) && next == r.rdata + r.rdlength;
}

void log_not_fitting(answer_record const& r)
{
    log_msg(log_group::sip, 3,
        str::sprintf("DNS: Skipping record of type %d for %s: its data does not fit the type", str::arg_int(r.type),
            str::arg_str(r.owner)));
}

void log_invalid_target(str const& target)
{
    log_msg(log_group::sip, 1, str::sprintf("DNS: Received invalid address specification %h", str::arg_str(target)));
}

// The NAPTR character-string at p within the RDATA end; "-" for an empty one.
bool read_character_string(str const& datagram, int& p, int end, str& text)
{
    if (p >= end)
        return false;
    int const n = datagram[p];
    if (p + 1 + n > end)
        return false;
    text = n ? datagram.substr(p + 1, n) : str("-");
    p += 1 + n;
    return true;
}

} // namespace

dns_resolver dns_services;

char const* get_type(dns_resolver::dns_type type)
{
    switch (type) {
    case dns_resolver::dns_a:
        return "A";
    case dns_resolver::dns_cname:
        return "CNAME";
    case dns_resolver::dns_naptr:
        return "NAPTR";
    case dns_resolver::dns_aaaa:
        return "AAAA";
    default:
        return "SRV";
    }
}

void gethostbyname_wakeup(int waiter)
{
    mutex_lock hold(waiters_lock);
    auto w = waiters.find(waiter);
    if (w != waiters.end())
        w->second->signal();
}

str make_query(str const& name, int id, dns_resolver::dns_type type)
{
    unsigned char q[dns_header_size + max_name + 4];
    std::memset(q, 0, dns_header_size);
    q[0] = static_cast<unsigned char>((id >> 8) & 0xFF);
    q[1] = static_cast<unsigned char>(id & 0xFF);
    q[2] = 0x01; // RD
    // Byte 3 stays 0: without CD the server validates for us where it can.
    q[5] = 1; // QDCOUNT
    int w = dns_header_size;
    unsigned char const* p = name.bytes();
    int const len = name.length();
    auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    for (int i = 0; i <= len;) {
        int j = i;
        while (j < len && p[j] != '.')
            j++;
        int a = i, b = j;
        while (a < b && blank(p[a]))
            a++;
        while (b > a && blank(p[b - 1]))
            b--;
        if (a == b)
            break;
        int const n = b - a;
        // Refused rather than sent: a server would reject it anyway, and a
        // length byte over 63 reads as a pointer or a reserved label type.
        if (n > max_label || (w - dns_header_size) + 1 + n + 1 > max_name)
            return str();
        q[w++] = static_cast<unsigned char>(n);
        for (int k = 0; k < n; k++) {
            unsigned char c = p[a + k];
            q[w++] = c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
        }
        i = j + 1;
    }
    q[w++] = 0;
    int const t = wire_type(type);
    q[w++] = static_cast<unsigned char>(t >> 8);
    q[w++] = static_cast<unsigned char>(t & 0xFF);
    q[w++] = 0;
    q[w++] = class_in;
    return str(q, w);
}

int extract_id(str const& datagram) { return datagram[0] * 256 + datagram[1]; }

bool get_domain_name(str const& datagram, int position, str& name, int& next)
{
    name.clear();
    next = position;
    unsigned char const* p = datagram.bytes();
    int const len = datagram.length();
    char text[max_name];
    int n = 0;
    int wire = 1; // the final zero byte
    int jumps = 0;
    bool jumped = false;
    int pos = position;
    for (;;) {
        if (pos < 0 || pos >= len)
            return false;
        int const b = p[pos];
        if ((b & 0xC0) == 0xC0) {
            if (pos + 1 >= len)
                return false;
            int const target = ((b & 0x3F) << 8) | p[pos + 1];
            // Backwards only, and not too often: a loop of pointers, or of
            // labels and a pointer, ends here instead of running for ever.
            if (target >= pos || ++jumps > max_pointers)
                return false;
            if (!jumped)
                next = pos + 2;
            jumped = true;
            pos = target;
            continue;
        }
        if (b == 0) {
            if (!jumped)
                next = pos + 1;
            break;
        }
        // The label types 01 and 10 of the top bits are not in use.
        if (b > max_label || pos + 1 + b > len)
            return false;
        wire += b + 1;
        if (wire > max_name)
            return false;
        if (n)
            text[n++] = '.';
        std::memcpy(text + n, p + pos + 1, size_t(b));
        n += b;
        pos += b + 1;
    }
    name = str(text, n);
    return true;
}

bool valid_adr(str const& name)
{
    unsigned char const* p = name.bytes();
    for (int i = 0; i < name.length(); i++)
        if ((p[i] & 0xC0) == 0xC0)
            return false;
    return true;
}

dns_resolver::dns_resolver() : epoll_fd(epoll_create1(EPOLL_CLOEXEC)) {}

std::vector<str> dns_resolver::fetch_servers() { return use_own_servers ? own_servers : utils::get_dns_servers(); }

bool dns_resolver::send_own(dns_request& r, str const& server)
{
    if (epoll_fd < 0)
        return false;
    if (int(query_sockets.size()) >= max_query_sockets) {
        log_msg(log_group::sip, 9,
            str::sprintf("DNS: %d queries in flight, %s goes out on the shared socket",
                str::arg_int(int(query_sockets.size())), str::arg_str(r.request_name)));
        return false;
    }
    sockaddr_storage to {};
    socklen_t len = 0;
    if (server.length() == 16) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(server_port));
        std::memcpy(&a->sin6_addr, server.bytes(), 16);
        len = sizeof *a;
    } else if (server.length() == 4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(server_port));
        std::memcpy(&a->sin_addr, server.bytes(), 4);
        len = sizeof *a;
    } else {
        return false;
    }
    // connect binds the socket to a port the kernel picks at random from the
    // ephemeral range.
    int const fd = socket(to.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    epoll_event e {};
    e.events = EPOLLIN;
    e.data.fd = fd;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0 ||
        send(fd, r.query_packet.bytes(), size_t(r.query_packet.length()), 0) != ssize_t(r.query_packet.length()) ||
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &e) != 0) {
        close(fd);
        return false;
    }
    query_sockets[fd] = query_socket {r.request_id, server};
    r.own_sockets.push_back(fd);
    return true;
}

void dns_resolver::close_sockets(dns_request& r)
{
    for (int fd : r.own_sockets) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        query_sockets.erase(fd);
    }
    r.own_sockets.clear();
}

int dns_resolver::open_sockets()
{
    mutex_lock hold(m);
    return int(query_sockets.size());
}

void dns_resolver::read_answers()
{
    struct answer {
        str datagram;
        ip_port sender;
    };
    std::vector<answer> answers;
    m.lock();
    epoll_event ready[16];
    int const n = epoll_fd < 0 ? 0 : epoll_wait(epoll_fd, ready, 16, 0);
    for (int i = 0; i < n; i++) {
        int const fd = ready[i].data.fd;
        auto q = query_sockets.find(fd);
        if (q == query_sockets.end())
            continue;
        unsigned char buf[max_datagram];
        ssize_t const got = recv(fd, buf, sizeof buf, 0);
        // A refused port shows as an error here; the resends go on.
        if (got < 2)
            continue;
        str const datagram(buf, int(got));
        // The socket belongs to one question: another id is not its answer.
        if (extract_id(datagram) != q->second.request_id) {
            log_msg(log_group::sip, 6,
                str::sprintf("DNS: Ignoring answer %d from %s", str::arg_int(extract_id(datagram)),
                    str::arg_str(utils::readable_ip(ip_port(q->second.server, server_port)))));
            continue;
        }
        answers.push_back(answer {datagram, ip_port(q->second.server, server_port)});
    }
    m.unlock();
    for (auto const& a : answers)
        on_pdu_available(a.datagram, a.sender);
}

void dns_resolver::send_query(dns_request& r, str const& server)
{
    if (!send_own(r, server))
        if (dns_send_on_sip_socket)
            dns_send_on_sip_socket(server, r.query_packet, server_port);
    for (auto const& s : r.asked_servers)
        if (s == server)
            return;
    r.asked_servers.push_back(server);
}

int dns_resolver::new_id()
{
    // Unpredictable, so that an off-path sender cannot guess which answer
    // would be taken; never 0 and never one in flight.
    for (int attempt = 0; attempt < 16; attempt++) {
        str const b = utils::generate_randbin(2);
        int const id = b[0] * 256 + b[1];
        if (id != 0 && request_map.find(id) == request_map.end())
            return id;
    }
    for (int id = 1; id <= 0xFFFF; id++)
        if (request_map.find(id) == request_map.end())
            return id;
    return 0;
}

void dns_resolver::request_dns(str const& name, dns_type type, callback_argument& callback)
{
    if (name.empty()) {
        log_msg(log_group::sip, 6, "DNS: Cannot resolve empty DNS address");
        return;
    }
    str const n = with_search_domain(name, utils::get_default_domain());
    str const key = make_key(n, type);
    str used_server, refused;
    bool no_server = false;
    bool sent = false;
    m.lock();
    auto p = pending_map.find(key);
    if (p != pending_map.end()) {
        auto r = request_map.find(p->second);
        if (r != request_map.end()) {
            r->second.callback_list.push_back(callback);
            m.unlock();
            return;
        }
    }
    int const id = new_id();
    if (id == 0) {
        m.unlock();
        log_msg(log_group::sip, 1, "DNS: Too many requests in flight");
        return;
    }
    dns_request& r = request_map[id];
    r.request_id = id;
    r.callback_list.push_back(callback);
    r.request_name = n;
    r.request_type = type;
    r.query_packet = make_query(n, id, type);
    pending_map[key] = id;
    if (r.query_packet.empty()) {
        // Never asked: it gives up at once on the timer thread, the way an
        // unanswered question does, so callers see the usual negative entry.
        r.resend_count = max_transmissions - 1;
        r.resend_timer.callback(sip_thread_queue, 0LL, callback_argument(&resend_request, id));
        refused = n;
    } else {
        r.resend_timer.callback(
            sip_thread_queue, rtimestamp::ms2ticks(retry_timeout[0]), callback_argument(&resend_request, id));
        if (current_server.empty()) {
            std::vector<str> const servers = fetch_servers();
            if (!servers.empty()) {
                current_server = servers.front();
                used_server = current_server;
            } else {
                no_server = true;
            }
        }
        if (!current_server.empty()) {
            send_query(r, current_server);
            sent = true;
        }
    }
    str const server = current_server;
    m.unlock();

    if (!refused.empty())
        log_msg(log_group::sip, 4,
            str::sprintf("DNS: Cannot resolve %s: a label is longer than 63 bytes or the name longer than 255",
                str::arg_str(refused)));
    if (!used_server.empty())
        log_msg(log_group::sip, 8,
            str::sprintf("DNS: Use DNS server %s", str::arg_str(utils::readable_ip(used_server, false))));
    if (no_server)
        log_msg(log_group::sip, 4, "DNS: No server found");
    if (sent)
        log_msg(log_group::sip, 9,
            str::sprintf(
                "DNS: Request %s from server %s", str::arg_str(n), str::arg_str(utils::readable_ip(server, false))));
}

void dns_resolver::resend_request(int id)
{
    dns_resolver& d = dns_services;
    m.lock();
    auto i = d.request_map.find(id);
    if (i == d.request_map.end()) {
        m.unlock();
        log_msg(log_group::sip, 0, str::sprintf("DNS: Resending packet %d not found", str::arg_int(id)));
        return;
    }
    dns_request& r = i->second;
    if (++r.resend_count >= max_transmissions) {
        str const name = r.request_name;
        dns_type const type = r.request_type;
        m.unlock();
        // The negative entry is there before the callbacks look.
        d.add_cache(name, str(), negative_ttl, type);
        d.call_and_delete(id);
        return;
    }
    if (r.resend_count == 1)
        d.server_list = d.fetch_servers();
    for (auto const& s : d.server_list)
        d.send_query(r, s);
    r.resend_timer.callback(
        sip_thread_queue, rtimestamp::ms2ticks(retry_timeout[r.resend_count]), callback_argument(&resend_request, id));
    m.unlock();
}

void dns_resolver::call_and_delete(int id)
{
    m.lock();
    auto i = request_map.find(id);
    if (i == request_map.end()) {
        m.unlock();
        return;
    }
    std::vector<callback_argument> callbacks;
    callbacks.swap(i->second.callback_list);
    auto p = pending_map.find(make_key(i->second.request_name, i->second.request_type));
    if (p != pending_map.end() && p->second == id)
        pending_map.erase(p);
    close_sockets(i->second);
    request_map.erase(i); // cancels its timer
    m.unlock();
    // Without m: a callback may ask again at once.
    for (auto const& c : callbacks)
        c.call();
}

void dns_resolver::on_pdu_available(str const& datagram, ip_port const& sender)
{
    int const id = extract_id(datagram);
    bool known = false;
    bool asked = false;
    m.lock();
    auto i = request_map.find(id);
    if (i != request_map.end()) {
        known = true;
        if (sender.port == server_port)
            for (auto const& s : i->second.asked_servers)
                asked = asked || s == sender.adr;
    }
    m.unlock();
    // Only the server that was asked, from the port it was asked on, may
    // answer: anything else may be forged and must not reach the cache.
    if (!known || !asked) {
        log_msg(log_group::sip, 6,
            str::sprintf(
                "DNS: Ignoring answer %d from %s", str::arg_int(id), str::arg_str(utils::readable_ip(sender))));
        return;
    }
    if (!process_answer(datagram, id))
        return;
    m.lock();
    for (auto const& s : server_list)
        if (s == sender.adr)
            current_server = sender.adr;
    m.unlock();
    call_and_delete(id);
}

void dns_resolver::add_cache(str const& name, str const& value, int ttl, dns_type type)
{
    if (ttl < min_ttl)
        ttl = min_ttl;
    str const key = make_key(name, type);
    m.lock();
    auto i = answer_cache.find(key);
    bool const added = i == answer_cache.end();
    if (added)
        i = answer_cache.emplace(key, dns_cache_entry()).first;
    i->second.cached_value = value;
    i->second.expiry_timer.callback(
        sip_thread_queue, rtimestamp::s2ticks(ttl), callback_argument(&unregister_entry, key));
    m.unlock();
    if (added)
        log_msg(log_group::sip, 8,
            str::sprintf("DNS: Add %s %s (ttl=%d)", str::arg_str(key), str::arg_str(value), str::arg_int(ttl)));
}

void dns_resolver::unregister_entry(str const& key)
{
    m.lock();
    bool const removed = dns_services.answer_cache.erase(key) > 0;
    m.unlock();
    if (removed)
        log_msg(log_group::sip, 8, str::sprintf("DNS: %s expired", str::arg_str(key)));
}

bool dns_resolver::cache_lookup(str const& name, dns_type type, str& value)
{
    value.clear();
    str const domain = utils::get_default_domain();
    str n = name;
    for (int hop = 0;; hop++) {
        n = with_search_domain(n, domain);
        str alias;
        {
            mutex_lock hold(m);
            auto i = answer_cache.find(make_key(n, type));
            if (i != answer_cache.end()) {
                value = i->second.cached_value;
                return true;
            }
            if (type == dns_cname)
                return false;
            auto c = answer_cache.find(make_key(n, dns_cname));
            if (c != answer_cache.end())
                alias = c->second.cached_value;
        }
        if (alias.empty())
            return false;
        // A cached loop or an overlong chain answers as a failure.
        if (hop == max_alias)
            return true;
        n = alias;
    }
}

str dns_resolver::resolve_alias(str const& name)
{
    str n = name;
    for (int hop = 0; hop < max_alias; hop++) {
        str value;
        if (!cache_lookup(n, dns_cname, value))
            break;
        str const target = value.get_field(0, ' ');
        if (target.empty() || target.icmp(n))
            break;
        n = target;
    }
    return n;
}

str dns_resolver::gethostbyname(str const& name)
{
    if (name.empty())
        return str();
    if (!utils::need_dns(name))
        return name;
    semaphore woken;
    int waiter;
    {
        mutex_lock hold(waiters_lock);
        waiter = next_waiter++;
        waiters[waiter] = &woken;
    }
    // The answer's callback wakes us; the 500 ms wait is only the bound
    // between two looks at the cache.
    auto wait_for = [&](dns_type type) {
        str value;
        for (int attempt = 0; attempt < 120; attempt++) {
            str const alias = resolve_alias(name);
            if (cache_lookup(alias, type, value))
                return value;
            callback_argument wakeup(&gethostbyname_wakeup, waiter);
            request_dns(alias, type, wakeup);
            woken.wait(500);
        }
        return str();
    };
    str value;
    if (system_ipv6)
        value = wait_for(dns_aaaa);
    if (value.empty() && system_ipv4)
        value = wait_for(dns_a);
    {
        mutex_lock hold(waiters_lock);
        waiters.erase(waiter);
    }
    return value;
}

bool dns_resolver::process_answer(str const& datagram, int id)
{
    unsigned char const* p = datagram.bytes();
    int const len = datagram.length();
    if (len < dns_header_size || (p[2] & 0xF8) != 0x80)
        return false;

    str request_name, query;
    dns_type type;
    {
        mutex_lock hold(m);
        auto i = request_map.find(id);
        if (i == request_map.end())
            return false;
        request_name = i->second.request_name;
        query = i->second.query_packet;
        type = i->second.request_type;
    }

    // The answer must repeat our question: the name as it went out, its type
    // and class.
    str asked, question;
    int pos = 0;
    if (get_short(p + 4) != 1 || !get_domain_name(query, dns_header_size, asked, pos) ||
        !get_domain_name(datagram, dns_header_size, question, pos) || pos + 4 > len || !question.icmp(asked) ||
        get_short(p + pos) != wire_type(type) || get_short(p + pos + 2) != class_in)
        return false;
    pos += 4;

    int const rcode = p[3] & 0x0F;
    if (rcode == 3 || rcode == 5) {
        add_cache(request_name, str(), negative_ttl, type);
        return true;
    }
    if (rcode != 0)
        return false;

    auto fail = [&](char const* why) {
        log_msg(log_group::sip, 3,
            str::sprintf("DNS: Answer for %S %s: %S", str::arg_cstr(get_type(type)), str::arg_str(request_name),
                str::arg_cstr(why)));
        add_cache(request_name, str(), negative_ttl, type);
        return true;
    };

    // Everything is read before anything is cached: a broken answer leaves
    // nothing behind but the negative entry.
    int const ancount = get_short(p + 6);
    std::vector<answer_record> records;
    int const fit = (len - pos) / (record_header + 1);
    records.reserve(size_t(ancount < fit ? ancount : fit));
    for (int k = 0; k < ancount; k++) {
        answer_record r;
        int next = 0;
        if (!get_domain_name(datagram, pos, r.owner, next) || next + record_header > len)
            return fail("broken or truncated record");
        r.type = get_short(p + next);
        r.rclass = get_short(p + next + 2);
        r.ttl = dns_get_long(p + next + 4);
        r.rdlength = get_short(p + next + 8);
        r.rdata = next + record_header;
        if (r.rdata + r.rdlength > len)
            return fail("truncated record");
        pos = r.rdata + r.rdlength;
        records.push_back(r);
    }

    // The question's alias chain: only the question and the names it leads
    // to may put records into the cache.
    str chain[max_alias + 1];
    int link_ttl[max_alias];
    int chain_len = 1;
    chain[0] = asked;
    for (;;) {
        str target;
        int ttl = 0;
        bool found = false;
        for (auto const& r : records) {
            if (r.type != type_cname || r.rclass != class_in || !r.owner.icmp(chain[chain_len - 1]))
                continue;
            if (!name_in_rdata(datagram, r.rdata, r, target)) {
                log_not_fitting(r);
                continue;
            }
            if (!valid_adr(target)) {
                log_invalid_target(target);
                continue;
            }
            found = true;
            ttl = r.ttl;
            break;
        }
        if (!found)
            break;
        for (int k = 0; k < chain_len; k++)
            if (chain[k].icmp(target))
                return fail("alias loop");
        if (chain_len == max_alias + 1)
            return fail("alias chain too long");
        link_ttl[chain_len - 1] = ttl;
        chain[chain_len++] = target;
    }
    // Cached under the caller's spelling, which the question matched.
    auto cache_name = [&](int k) -> str const& { return k == 0 ? request_name : chain[k]; };
    auto chain_index = [&](str const& owner) {
        for (int k = 0; k < chain_len; k++)
            if (owner.icmp(chain[k]))
                return k;
        return -1;
    };

    for (int k = 0; k + 1 < chain_len; k++)
        add_cache(cache_name(k), chain[k + 1], link_ttl[k], dns_cname);
    bool match = chain_len > 1;

    int const asked_type = wire_type(type);
    str lists[max_alias + 1];
    int list_ttl[max_alias + 1] = {};
    for (auto const& r : records) {
        if (r.rclass != class_in || r.type != asked_type)
            continue;
        int const k = chain_index(r.owner);
        if (k < 0)
            continue;
        unsigned char const* d = p + r.rdata;
        switch (r.type) {
        case type_a:
            if (r.rdlength != 4) {
                log_not_fitting(r);
                continue;
            }
            add_cache(cache_name(k), utils::dotsnumbers(d[0], d[1], d[2], d[3]), r.ttl, dns_a);
            match = true;
            continue;
        case type_aaaa:
            if (r.rdlength != 16) {
                log_not_fitting(r);
                continue;
            }
            add_cache(cache_name(k), utils::readable_ip(datagram.substr(r.rdata, 16), true), r.ttl, dns_aaaa);
            match = true;
            continue;
        case type_srv: {
            str target;
            if (r.rdlength < 7 || !name_in_rdata(datagram, r.rdata + 6, r, target)) {
                log_not_fitting(r);
                continue;
            }
            int const port = get_short(d + 4);
            if (port == 0) {
                log_msg(log_group::sip, 3,
                    str::sprintf("Received DNS SRV answer with port set to zero for domain %s", str::arg_str(r.owner)));
                continue;
            }
            if (!valid_adr(target)) {
                log_invalid_target(target);
                continue;
            }
            lists[k] += str::sprintf("%d %d %s %d\r\n", str::arg_int(get_short(d)), str::arg_int(get_short(d + 2)),
                str::arg_str(target), str::arg_int(port));
            break;
        }
        case type_naptr: {
            int const end = r.rdata + r.rdlength;
            int q = r.rdata + 4;
            str flags, services, regexp, replacement;
            if (r.rdlength < 4 || !read_character_string(datagram, q, end, flags) ||
                !read_character_string(datagram, q, end, services) ||
                !read_character_string(datagram, q, end, regexp) || !name_in_rdata(datagram, q, r, replacement)) {
                log_not_fitting(r);
                continue;
            }
            lists[k] +=
                str::sprintf("%d %d %s %s %s %s\r\n", str::arg_int(get_short(d)), str::arg_int(get_short(d + 2)),
                    str::arg_str(flags), str::arg_str(services), str::arg_str(regexp), str::arg_str(replacement));
            break;
        }
        default:
            continue;
        }
        // The list lives as long as its shortest-lived record.
        if (list_ttl[k] == 0 || r.ttl < list_ttl[k])
            list_ttl[k] = r.ttl;
        match = true;
    }
    for (int k = 0; k < chain_len; k++)
        if (!lists[k].empty())
            add_cache(cache_name(k), lists[k], list_ttl[k], type);

    str value;
    if (!match && !cache_lookup(request_name, type, value))
        add_cache(request_name, str(), negative_ttl, type);
    return true;
}

void dns_resolver::set_servers(std::vector<str> const& servers, int port)
{
    mutex_lock hold(m);
    own_servers = servers;
    use_own_servers = !servers.empty();
    server_port = servers.empty() ? 53 : port;
    current_server.clear();
    server_list.clear();
}

void dns_resolver::reset()
{
    mutex_lock hold(m);
    for (auto& r : request_map)
        close_sockets(r.second);
    request_map.clear();
    pending_map.clear();
    answer_cache.clear();
    current_server.clear();
    server_list.clear();
}
