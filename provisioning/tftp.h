#pragma once
// The TFTP server (RFC 1350, no options): phones read generated or stored
// files and may upload files. The request ports (tftp_read_ports) belong to
// the listen-port code; each transfer runs on a port of its own, kept here.
// Everything under ctrl_run_mutex: the main loop hands in datagrams, the
// control timer queue runs the resend and guard timers.

#include <map>

#include "foundation/str.h"
#include "foundation/timeout.h"
#include "foundation/utils_ip.h"
#include "runtime/udp.h"
#include "sipserver/ringtones.h"

// One transfer, on a port of its own. Removing it from tftp_write_ports
// cancels its timers and releases its socket and file.
struct tftp_result {
    enum class kind { sending, receiving };
    kind what = kind::sending;
    udp sock;
    ip_port peer;
    bool file_open = false;
    int fd = -1;
    str data;          // generated text not yet sent
    timeout close_timer;
    timeout resend_timer;
    str packet;        // the last DATA packet as sent
    int retries = 0;
    int block = 1;     // counts on past 65535; the wire carries its low 16 bits
    bool last = false; // packet holds the final block
    str filename;      // as requested
    str received;      // an upload so far
    int received_block = 0; // the last block taken in, low 16 bits
    bool done = false;

    tftp_result() = default;
    tftp_result(tftp_result const&) = delete;
    tftp_result& operator=(tftp_result const&) = delete;
    ~tftp_result();
};

// Running transfers by their local port; served by the main loop.
extern std::map<int, tftp_result> tftp_write_ports;

// Blocks are 512 bytes; an upload holds at most this many.
constexpr int tftp_block_size = 512;
constexpr int tftp_upload_limit = 1 << 20;
// Transfers one source may hold at once, and all sources together.
constexpr int tftp_source_transfers = 8;
constexpr int tftp_max_transfers = 512;

// Reads the dial plans that provisioning offers.
void init_dialplans();
// A datagram on the port of a running transfer; may end the transfer and
// remove its entry from tftp_write_ports.
void on_tftp_packet(tftp_result& transfer, str const& data, ip_port const& from);
// A datagram (read or write request) on a TFTP request port.
void on_tftp_packet(udp& port, str const& data, ip_port const& from);
// The timers' ends: the next sending of the port's packet (or the end of
// the transfer after the last try), and the guard that ends an idle one.
void retransmit(int port);
void close_port(int port);
// The plug-and-play description: provisioning/pnp.h.
#include "provisioning/pnp.h"
