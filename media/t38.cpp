#include "media/t38.h"

void t38::clear()
{
    state = 0;
    ticks = 0;
    tx_seq = 0;
    rx_seq = -1;
    callerid.clear();
    history.clear();
    packet.clear();
    redundancy = 3;
}

void t38::start_receiving()
{
    state = 0;
    ticks = 0;
}

str t38::send()
{
    if (state == 0) {
        if (ticks == 0)
            send_no_signal();
        ticks++;
    } else if (state == 1) {
        if (ticks == 0)
            send_ind(2);
        if (++ticks >= 3) {
            ticks = 0;
            state = 0;
        }
    }
    return packet;
}

void t38::calculate_packet(str const& data)
{
    while (int(history.size()) > redundancy)
        history.erase(history.begin());
    str p;
    unsigned char const seq[2] = {uint8_t(tx_seq >> 8), uint8_t(tx_seq)};
    p.append(seq, 2);
    p += data;
    unsigned char const recovery[2] = {0, uint8_t(history.size())};
    p.append(recovery, 2);
    for (auto it = history.rbegin(); it != history.rend(); ++it)
        p += it->second;
    packet = p;
    tx_seq++;
    history[tx_seq] = data;
}

void t38::send_ind(int indicator)
{
    unsigned char const ifp[2] = {1, uint8_t((indicator * 2) & 0xFF)};
    calculate_packet(str(ifp, 2));
}

bool t38::recv_ind(int indicator)
{
    if (indicator == 1) {
        state = 1;
        ticks = 0;
    }
    return true;
}

bool t38::recv(unsigned char const* p, int length)
{
    if (length < 3)
        return false;
    int const seq = (p[0] << 8) | p[1];
    // Sequence numbers are 16-bit serial numbers: newer is ahead by less
    // than half the space, whatever wrapped.
    if (rx_seq >= 0 && int16_t(uint16_t(seq - rx_seq)) <= 0)
        return false;
    int const n = p[2];
    if (n == 0 || 3 + n > length)
        return false;
    rx_seq = seq;
    unsigned char const* ifp = p + 3;
    if ((ifp[0] & 0x80) == 0)
        return recv_ind((ifp[0] >> 1) & 63);
    // A data message: its field, and the field's data, must lie inside the
    // IFP.
    if (n <= 2 + 3)
        return false;
    int const field = (ifp[2] >> 4) & 7;
    int const message = (ifp[0] >> 1) & 63;
    int const field_length = ((ifp[3] << 8) | ifp[4]) + 1;
    if (5 + field_length > n)
        return false;
    return field == 0 && (message == 0 || message == 2);
}
