#pragma once
// Stream sockets: `tcp` is a listener, `tcp::connection` one stream
// connection, accepted or opened. Both are handles on shared records; copies
// share the descriptor and the last holder closes it. An accepted connection
// holds a share of its listener, which stays open while it lives. Output that
// the system does not take at once waits in the connection's queue.

#include <atomic>

#include "foundation/str.h"
#include "foundation/utils_ip.h"

// The address black and white lists of the SIP server (sipserver/blackwhite.h
// bw_valid_source), which it installs when it starts: a refused source's
// connection is closed at once. Unset, every source passes.
extern bool (*tcp_source_allowed)(str const& address);

class tcp {
public:
    struct socket_reference {
        int socket = -1;
        // Handles and accepted connections sharing the record. Atomic: the
        // connections of one listener live on several threads.
        std::atomic<int> references {1};
        int listen_size = 0;
        int port = 0;
        str binding; // 16 bytes: an IPv6 listener
    };

    tcp();
    tcp(tcp const& o);
    tcp& operator=(tcp const& o);
    ~tcp();

    // False on failure, with errno telling why the socket could not be
    // opened or bound. The listener is non-blocking: accept never waits.
    bool set_port(int port, str const& address);
    void set_listen_size(int size);
    void close();
    int get_port() const { return ref ? ref->port : 0; }
    int get_socket() const { return ref ? ref->socket : -1; }
    str get_binding() const { return ref ? ref->binding : str(); }

    // Drops one share of a listener record: the last closes and frees it.
    static void release(socket_reference* r);

    class connection {
    public:
        struct con_ref {
            int socket = -1;
            std::atomic<int> references {1};
            str pending;
            socket_reference* listener = nullptr;
            ip_port remote;
            ip_port local; // port 0 until looked up
            int accept_error = 0; // errno of a failed accept
        };

        // The most output that may wait for a peer: a peer that sends and
        // never reads would otherwise make the queue grow without end.
        static constexpr int max_pending = 4 << 20;

        connection();
        // Accepts one pending connection of the listener, if there is one;
        // a failed accept leaves no socket and its errno in accept_error().
        explicit connection(tcp& listener);
        // Opens a non-blocking connection.
        explicit connection(ip_port const& destination);
        connection(connection const& o);
        connection& operator=(connection const& o);
        ~connection();

        void connect(ip_port const& destination, bool nonblocking);
        bool send_pdu(str const& data);
        void append_pdu(str const& data);
        str get_pending();
        bool output_pending() const;
        str get_pdu();
        int get_socket() const { return ref ? ref->socket : -1; }
        int accept_error() const { return ref ? ref->accept_error : 0; }
        ip_port get_local_adr() const;
        ip_port get_remote_adr() const { return ref ? ref->remote : ip_port(); }
        void set_tos(str const& value);
        void set_linger();
        void close();

    private:
        // Whether `more` bytes may still join the queue; past the bound the
        // connection is shut down and the queue dropped.
        bool room_for(int more);
        con_ref* ref;
    };

private:
    socket_reference* ref;
};
