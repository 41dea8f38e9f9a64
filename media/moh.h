#pragma once
// Music-on-hold sources: a WAV file looped at the point the uptime gives, so
// that every listener hears the same music, or a live RTP stream received on
// a port of the exchange into one ring that all its listeners read.

#include <atomic>
#include <cstdint>
#include <map>

#include "foundation/str.h"
#include "foundation/timestamp.h"
#include "media/audiofile.h"
#include "media/codec.h"

// One stream port. Its ring and write position are guarded by moh_mutex.
class moh_rtp {
public:
    static constexpr int ring_size = 1280;

    moh_rtp() = default;
    moh_rtp(moh_rtp const&) = delete;
    moh_rtp& operator=(moh_rtp const&) = delete;
    ~moh_rtp();

    // One datagram. from is the sender's address in its 4- or 16-byte form:
    // a packet from an address the setting moh_rtp_sources does not name
    // (and not to a group it names) is dropped, and so is every packet
    // while the setting is empty.
    void on_rtp(unsigned char const* packet, int length, str const& from, bool to_group = false);
    // count samples from the ring at position (whole frames of 80).
    void get_samples(int position, int count, int16_t* out) const;
    // Binds the port for IPv4 and IPv6 (one dual-stack socket where the host
    // has IPv6), joining the groups the setting names; false
    // when it cannot.
    bool set_port(int port);
    int get_position() const;
    int get_size() const { return ring_size; }
    int socket() const { return fd; }
    // Reads what waits on the socket (the RTP thread).
    void receive();

private:
    int16_t ring[ring_size] = {};
    int write_position = 0;
    int port = 0;
    int fd = -1;
    uint32_t ssrc = 0;
    bool have_ssrc = false;
    rtimestamp last_packet;
    codec decoder;
};

// Stream ports, created by the first source naming them. Never destroyed.
extern std::map<int, moh_rtp>& moh_rtps;
// Grows when a stream socket is bound, so the RTP thread watches it.
extern std::atomic<unsigned int> moh_sockets_generation;

// A leg's music source.
class moh_file {
public:
    void open(int slot, str const& name);
    void close(int slot);
    bool is_open() const { return !name.empty(); }
    // Exactly count samples; silence when there is nothing to play.
    void read(int16_t* out, int count);
    str read(int bytes);

private:
    int kind = 0;
    str name;
    int rtp_position = 0;
    int read_count = 0;
    read_file file;
    bool sync_pending = false;
    int port = 0;
};

// Milliseconds since start-up, for the common point of file sources;
// installed by the start-up code (null: 0).
extern long long (*moh_uptime_ms)();
