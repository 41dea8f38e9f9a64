#include "provisioning/tftp.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include "db/config.h"
#include "db/webpages.h"
#include "foundation/trace.h"
#include "foundation/utils_net.h"
#include "provisioning/config_file.h"
#include "provisioning/lookup.h"
#include "provisioning/pnp.h"
#include "web/login.h"
#include "web/text_utils.h"

std::map<int, tftp_result> tftp_write_ports;

namespace {

enum opcode : int { op_rrq = 1, op_wrq = 2, op_data = 3, op_ack = 4, op_error = 5 };

// The error codes of RFC 1350 that the server sends.
enum error_code : int {
    file_not_found = 1,
    access_violation = 2,
    allocation_exceeded = 3,
    unknown_transfer = 5,
};

// An unanswered block goes out this often in all.
constexpr int max_sendings = 4;
constexpr int guard_seconds = 60;

int u16(str const& d, int at) { return d[at] << 8 | d[at + 1]; }

str header(int op, int number)
{
    str p;
    p += char(0);
    p += char(op);
    p += char((number >> 8) & 0xff);
    p += char(number & 0xff);
    return p;
}

void send_to(udp& socket, ip_port const& to, str const& bytes)
{
    if (socket.set_destination(to))
        socket.send_pdu(bytes, false);
}

// code 0, the low byte of `code`, the message and its NUL.
void write_error(udp& socket, int code, str const& message, ip_port const& to)
{
    str p = header(op_error, code & 0xff);
    p += message;
    p += char(0);
    send_to(socket, to, p);
}

void send_ack(tftp_result& t, int block)
{
    send_to(t.sock, t.peer, header(op_ack, block & 0xffff));
}

void arm_close(tftp_result& t, int port)
{
    t.close_timer.callback(http_thread_queue, rtimestamp::s2ticks(guard_seconds), callback_argument(&close_port, port));
}

void remove_transfer(int port) { tftp_write_ports.erase(port); }

// A name that stays below "tftp/": no way up, no absolute path, no
// backslash, no control byte, nothing the path reader would strip.
bool safe_name(str const& name)
{
    if (!valid_filename(name) || name != name.strip(str::lws))
        return false;
    for (int i = 0; i < name.length(); i++)
        if (name[i] < 32 || name[i] == 127 || name[i] == '\\')
            return false;
    return true;
}

// Transfers held by the address, to bound what one source may open.
int transfers_of(str const& address)
{
    int n = 0;
    for (auto const& entry : tftp_write_ports)
        if (entry.second.peer.adr.cmp(address))
            n++;
    return n;
}

bool room_for(ip_port const& from)
{
    if (int(tftp_write_ports.size()) < tftp_max_transfers && transfers_of(from.adr) < tftp_source_transfers)
        return true;
    log_msg(log_group::tftp, 5,
        str::sprintf("TFTP: Too many transfers, dropping request from %s", str::arg_str(utils::readable_ip(from))));
    return false;
}

// A transfer socket on an ephemeral port of the local address; 0 when none
// could be opened. The entry is made in tftp_write_ports.
tftp_result* open_transfer(str const& binding, ip_port const& peer, int& port)
{
    udp sock;
    if (!sock.set_port(0, binding, false)) {
        log_msg(log_group::tftp, 3, str("TFTP: Could not open a transfer port"));
        return nullptr;
    }
    port = sock.get_port();
    auto const made = tftp_write_ports.try_emplace(port);
    if (!made.second)
        return nullptr;
    tftp_result& t = made.first->second;
    t.sock = sock;
    t.peer = peer;
    log_msg(log_group::tftp, 7, str::sprintf("Open TFTP port %d", str::arg_int(port)));
    arm_close(t, port);
    return &t;
}

int port_of(tftp_result const& t) { return t.sock.get_port(); }

void send_next_packet(tftp_result& t)
{
    str payload;
    if (t.file_open) {
        unsigned char buffer[tftp_block_size];
        ssize_t got;
        do
            got = ::read(t.fd, buffer, sizeof buffer);
        while (got < 0 && errno == EINTR);
        if (got > 0)
            payload = str(reinterpret_cast<char const*>(buffer), int(got));
    } else {
        payload = t.data.leftstr(tftp_block_size);
        t.data = t.data.length() > tftp_block_size ? t.data.substr(tftp_block_size) : str();
    }
    t.last = payload.length() < tftp_block_size;
    int const port = port_of(t);
    arm_close(t, port);
    t.packet = header(op_data, t.block & 0xffff) + payload;
    t.retries = 0;
    retransmit(port);
}

// Starts a read transfer of generated text or of an open file (fd >= 0).
void start_read(str const& binding, ip_port const& to, str const& filename, str const& content, int fd)
{
    int port = 0;
    tftp_result* t = open_transfer(binding, to, port);
    if (!t) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    t->what = tftp_result::kind::sending;
    t->filename = filename;
    if (fd >= 0) {
        t->file_open = true;
        t->fd = fd;
    } else
        t->data = content;
    send_next_packet(*t);
}

// TFTP carries no credentials: a phone's raw file goes to that phone, known
// by its MAC where MACs are trusted, or to the system administrator's
// trusted address; a file that names no phone goes to anyone.
bool raw_read_allowed(str const& name, ip_port const& to)
{
    raw_file_owner const owner = raw_file_owner_of(name);
    if (owner.domain == 0 || peer_is_trusted(to.adr))
        return true;
    if (owner.domain < 0 || ctrl_read_registry(ctrl_settings::pnp_use_mac) != "true")
        return false;
    str const mac = phone_mac(to.adr);
    return !mac.empty() && std::find(owner.macs.begin(), owner.macs.end(), mac.toupper()) != owner.macs.end();
}

// True when answered: the transfer started, or the file refused.
bool try_raw_read(udp& socket, str const& name, ip_port const& to)
{
    if (!safe_name(name))
        return false;
    str const real = tftp_file(name);
    if (real.empty())
        return false;
    if (!raw_read_allowed(name, to)) {
        log_msg(log_group::tftp, 5,
            str::sprintf("TFTP: Raw file %s refused to %s", str::arg_str(name),
                str::arg_str(utils::readable_ip(to.adr, false))));
        write_error(socket, access_violation, str("Access violation"), to);
        return true;
    }
    std::string const path(reinterpret_cast<char const*>(real.bytes()), size_t(real.length()));
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    log_msg(log_group::tftp, 6,
        str::sprintf("TFTP: Request for %s from %s", str::arg_str(name), str::arg_str(utils::readable_ip(to.adr, false))));
    start_read(socket.get_binding(), to, name, str(), fd);
    return true;
}

void on_read_packet(udp& socket, str const& data, ip_port const& from)
{
    str const name = get_string(data.substr(2));
    for (auto const& entry : tftp_write_ports)
        if (entry.second.peer == from && entry.second.filename == name) {
            log_msg(log_group::tftp, 7,
                str::sprintf("TFTP: Message repetition, dropping read request for %s", str::arg_str(name)));
            return;
        }
    if (!room_for(from))
        return;
    if (try_raw_read(socket, name, from))
        return;

    bool const use_mac = ctrl_read_registry(ctrl_settings::pnp_use_mac) == "true";
    str const mac = use_mac ? phone_mac(from.adr) : str();
    str const vendor = mac.empty() ? str() : get_vendor_id(mac);
    if (use_mac && !mac.empty() && vendor.empty())
        log_msg(log_group::tftp, 8, str::sprintf("Could not identify phone vendor for MAC %s", str::arg_str(mac)));
    str const known_mac = vendor.empty() ? str() : mac;

    std::map<str, str> attributes;
    int const query = name.find(str("?"));
    if (query >= 0)
        convert_post_body(name.substr(query + 1), attributes);
    // What the request says of itself never stands in for what the server
    // saw: the address, the MAC and the name are the server's.
    attributes[str("ip")] = from.adr;
    attributes[str("filename")] = name;
    if (known_mac.empty())
        attributes.erase(str("mac"));
    else
        attributes[str("mac")] = known_mac;

    str const base = query >= 0 ? name.leftstr(query) : name;
    bool auth_required = false;
    str const entry = tftp_find_file(base, str("tftp"), auth_required);
    if (!entry.empty()) {
        std::vector<int> const accounts = get_user_by_mac(known_mac);
        // TFTP carries no credentials: an entry that wants them goes only
        // to a phone its MAC identified.
        if (auth_required && accounts.empty()) {
            log_msg(log_group::tftp, 6,
                str::sprintf("TFTP: %s needs an identified phone, refused to %s", str::arg_str(name),
                    str::arg_str(utils::readable_ip(from.adr, false))));
            write_error(socket, access_violation, str("Access violation"), from);
            return;
        }
        str const content = tftp_get_config(accounts, entry, attributes);
        if (!content.empty()) {
            log_msg(log_group::tftp, 6,
                str::sprintf("TFTP: Request for %s from %s", str::arg_str(name),
                    str::arg_str(utils::readable_ip(from.adr, false))));
            start_read(socket.get_binding(), from, name, content, -1);
            return;
        }
    }
    log_msg(log_group::tftp, 6, str::sprintf("TFTP: File %s not found", str::arg_str(name)));
    write_error(socket, file_not_found, str("File Not Found"), from);
}

// Uploads come only where storing is on, under a plain name of "tftp/"
// itself. A raw file is written by an administrator of its domain or of the
// system, and TFTP carries no credentials: only the system administrator's
// trusted address writes.
bool upload_allowed(str const& name, ip_port const& from)
{
    if (ctrl_read_registry(ctrl_settings::tftp_write) != "true")
        return false;
    return peer_is_trusted(from.adr) && safe_name(name) && !name.contains_char('/');
}

void on_write_packet(udp& socket, str const& data, ip_port const& from)
{
    str const name = get_string(data.substr(2));
    if (!upload_allowed(name, from)) {
        log_msg(log_group::tftp, 5,
            str::sprintf("TFTP: Write request for %s from %s refused", str::arg_str(name),
                str::arg_str(utils::readable_ip(from.adr, false))));
        write_error(socket, access_violation, str("Access violation"), from);
        return;
    }
    if (!room_for(from))
        return;
    int port = 0;
    tftp_result* t = open_transfer(socket.get_binding(), from, port);
    if (!t)
        return;
    t->what = tftp_result::kind::receiving;
    t->filename = name;
    t->received_block = 0;
    send_ack(*t, 0);
}

void on_data(tftp_result& t, str const& data)
{
    if (t.what != tftp_result::kind::receiving)
        return;
    int const n = u16(data, 2);
    // A block the phone sends again after a lost ACK is acknowledged
    // again, not taken twice; one out of order is not taken at all.
    if (n == t.received_block) {
        send_ack(t, n);
        return;
    }
    if (t.done || n != ((t.received_block + 1) & 0xffff))
        return;
    int const size = data.length() - 4;
    if (t.received.length() + size > tftp_upload_limit) {
        log_msg(log_group::tftp, 5, str::sprintf("TFTP: Upload of %s too big", str::arg_str(t.filename)));
        write_error(t.sock, allocation_exceeded, str("Disk full or allocation exceeded"), t.peer);
        remove_transfer(port_of(t));
        return;
    }
    if (size > 0)
        t.received += data.substr(4);
    t.received_block = n;
    if (size < tftp_block_size) {
        t.done = true;
        // The file may hold a phone's passwords: its size goes to the log,
        // never its bytes.
        log_msg(log_group::tftp, 6,
            str::sprintf("TFTP: Receive %s: %d bytes", str::arg_str(t.filename), str::arg_int(t.received.length())));
        t.received.write_file(str("tftp/") + t.filename);
    }
    send_ack(t, n);
}

} // namespace

tftp_result::~tftp_result()
{
    if (file_open && fd >= 0)
        ::close(fd);
}

void retransmit(int port)
{
    auto const it = tftp_write_ports.find(port);
    if (it == tftp_write_ports.end())
        return;
    tftp_result& t = it->second;
    if (++t.retries > max_sendings) {
        log_msg(log_group::tftp, 3, str::sprintf("TFTP: Retransmit timeout on %s", str::arg_str(utils::readable_ip(t.peer))));
        remove_transfer(port);
        return;
    }
    send_to(t.sock, t.peer, t.packet);
    int const interval = ctrl_read_number(ctrl_settings::tftp_resend_interval, 1000);
    t.resend_timer.callback(http_thread_queue, rtimestamp::ms2ticks(interval), callback_argument(&retransmit, port));
}

void close_port(int port)
{
    if (tftp_write_ports.find(port) == tftp_write_ports.end())
        return;
    log_msg(log_group::tftp, 7, str::sprintf("Close TFTP port %d", str::arg_int(port)));
    remove_transfer(port);
}

void on_tftp_packet(udp& port, str const& data, ip_port const& from)
{
    if (data.length() < 2 || data[0] != 0)
        return;
    if (data[1] == op_rrq)
        on_read_packet(port, data, from);
    else if (data[1] == op_wrq)
        on_write_packet(port, data, from);
}

void on_tftp_packet(tftp_result& t, str const& data, ip_port const& from)
{
    if (data.length() < 4 || data[0] != 0)
        return;
    int const op = data[1];
    if (from != t.peer) {
        // Another port's packet belongs to no transfer here; an ERROR is
        // never answered.
        if (op >= op_rrq && op <= op_ack)
            write_error(t.sock, unknown_transfer, str("Unknown transfer ID"), from);
        return;
    }
    int const port = port_of(t);
    switch (op) {
    case op_ack: {
        if (t.what != tftp_result::kind::sending || u16(data, 2) != (t.block & 0xffff))
            return;
        if (!t.last) {
            t.block++;
            send_next_packet(t);
            return;
        }
        log_msg(log_group::tftp, 8, str("TFTP: Transfer finished successfully"));
        remove_transfer(port);
        return;
    }
    case op_data:
        on_data(t, data);
        return;
    case op_error: {
        int const code = u16(data, 2);
        str message = data.substr(4);
        if (!message.empty() && message[message.length() - 1] == 0)
            message = message.leftstr(message.length() - 1);
        log_msg(log_group::tftp, code == 0 ? 9 : 5,
            str::sprintf("TFTP: Received error %d: %s", str::arg_int(code), str::arg_str(message)));
        remove_transfer(port);
        return;
    }
    default:
        return;
    }
}
