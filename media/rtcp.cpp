#include "media/rtcp.h"

#include <algorithm>
#include <cstring>

#include "media/codec_map.h"

namespace {

void rtcp_put16(str& out, int v)
{
    unsigned char const b[2] = {uint8_t(v >> 8), uint8_t(v)};
    out.append(b, 2);
}

void rtcp_put32(str& out, uint32_t v)
{
    unsigned char const b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    out.append(b, 4);
}

void put8(str& out, int v)
{
    unsigned char const b = uint8_t(v);
    out.append(&b, 1);
}

int get16(str const& s, int at) { return (s[at] << 8) | s[at + 1]; }

// The SSRC field of a block: the peer's when it is exactly 4 bytes.
void put_ssrc(str& out, str const& ssrc)
{
    if (ssrc.length() == 4)
        out.append(ssrc.bytes(), 4);
    else
        rtcp_put32(out, 0);
}

void block_header(str& out, int type, int second, int length)
{
    put8(out, type);
    put8(out, second);
    rtcp_put16(out, length);
}

int clamp(int v, int high) { return v > high ? high : v; }

long long isqrt(long long v)
{
    if (v <= 0)
        return 0;
    long long r = 0, bit = 1LL << 62;
    while (bit > v)
        bit >>= 2;
    while (bit) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else
            r >>= 1;
        bit >>= 2;
    }
    return r;
}

int to_ms(long long x) { return int((x + 4) / 8); }

} // namespace

// ---- MOS and percentages ----

int get_codec_mos(int codec)
{
    if (codec == codec_ulaw || codec == codec_alaw)
        return 8200;
    if (codec == codec_gsm)
        return 7200;
    if (codec == codec_linear)
        return 8600;
    if (codec == codec_g726)
        return 7800;
    if (codec == codec_g722)
        return 8400;
    if (codec == codec_g729)
        return 7000;
    return 0;
}

int calc_mos_lq(int codec)
{
    int const base = get_codec_mos(codec);
    return base == 0 ? 127 : base / 200;
}

int calc_mos_cq(int codec, int packet_ms, int round_trip_ms, int jitter_ms)
{
    long long const base = get_codec_mos(codec);
    if (base == 0)
        return 127;
    long long const d = round_trip_ms / 2 + packet_ms;
    long long const f = base * 200000 / (d * d + 200000);
    long long const g = jitter_ms >= 0 && jitter_ms < 200 ? (200 - jitter_ms) * f / 200 : 0;
    long long mos = (g + 100) / 200;
    if (mos <= 9)
        mos = 10;
    if (mos > 50)
        mos = 50;
    return int(mos);
}

str get_percentage(int value, int total)
{
    if (total <= 0)
        return str("0.0");
    int const x = int(((long long)value * 1000 + total / 2) / total);
    return str::sprintf("%d.%d", str::arg_int(x / 10), str::arg_int(x % 10));
}

uint32_t ntp_middle(atimestamp const& t)
{
    uint32_t const seconds = uint32_t(uint64_t(t.get_time()) + 2208988800ULL);
    uint32_t const fraction = uint32_t(uint64_t(t.get_ms()) * 4294967ULL);
    return (seconds << 16) + (fraction >> 16);
}

// ---- RLE blocks ----

void rtcp_xr::rle_report_block::clear()
{
    vector_mode = false;
    count = 0;
    run_bit = false;
    bits = 0;
    chunks.clear();
    begin_seq = end_seq = -1;
}

void rtcp_xr::rle_report_block::append_rle()
{
    rtcp_put16(chunks, (run_bit ? 0x4000 : 0) | (count & 0x3FFF));
    count = 0;
}

void rtcp_xr::rle_report_block::add_bit(int seq, bool bit)
{
    if (begin_seq == -1)
        begin_seq = seq;
    end_seq = seq + 1;
    if (vector_mode) {
        bits = (bits << 1) | (bit ? 1 : 0);
        if (++count == 15) {
            rtcp_put16(chunks, 0x8000 | bits);
            vector_mode = false;
            count = 0;
            bits = 0;
        }
        return;
    }
    if (count == 0) {
        run_bit = bit;
        count = 1;
    } else if (count == 16383) {
        append_rle();
        run_bit = bit;
        count = 1;
    } else if (bit == run_bit)
        count++;
    else if (count < 15) {
        vector_mode = true;
        bits = ((run_bit ? (1 << count) - 1 : 0) << 1) | (bit ? 1 : 0);
        count++;
        if (count == 15) {
            rtcp_put16(chunks, 0x8000 | bits);
            vector_mode = false;
            count = 0;
            bits = 0;
        }
    } else {
        append_rle();
        run_bit = bit;
        count = 1;
    }
}

str rtcp_xr::rle_report_block::get_rle(str const& ssrc, int block_type, int thinning)
{
    if (vector_mode) {
        rtcp_put16(chunks, 0x8000 | (bits << (15 - count)));
        vector_mode = false;
        count = 0;
        bits = 0;
    } else
        append_rle();
    if (chunks.length() % 4 != 0)
        rtcp_put16(chunks, 0);
    str out;
    block_header(out, block_type, thinning & 0x0F, 2 + chunks.length() / 4);
    put_ssrc(out, ssrc);
    rtcp_put16(out, begin_seq);
    rtcp_put16(out, end_seq);
    out += chunks;
    clear();
    return out;
}

// ---- The object ----

void rtcp_xr::clear()
{
    enabled_ = false;
    loss_rle_max = dup_rle_max = rcpt_times_max = 0;
    report_start_seq = 0;
    report_started = false;
    history.clear();
    rrtr_lrr.clear();
    rrtr_time.clear();
    rtt_mean = rtt_samples = 0;
    in_burst = false;
    loss_history = 0xFFFFFFFF;
    std::fill(std::begin(arrival_window), std::end(arrival_window), 0);
    vm_packets = vm_lost = vm_discarded = 0;
    burst_mark = burst_lost = burst_packets = gap_lost = gap_packets = 0;
    burst_time_total = vm_last_seq = first_arrival = last_arrival = bursts = 0;
    burst_duration = gap_duration = 0;
    loss_rate = discard_rate = burst_density = gap_density = 0;
    stat_summary_block.clear();
    voip_metrics_block.clear();
    mean_jitter_ms = 0;
    jitter_started = false;
    prev_rtp_ts = prev_arrival = 0;
    jitter_min = jitter_max = jitter = jitter_count = 0;
    jitter_sum = jitter_sq_sum = 0;
}

void rtcp_xr::set_mode(str const& value)
{
    loss_rle_max = dup_rle_max = rcpt_times_max = 0;
    stat_summary_on = voip_metrics_on = false;
    int const n = value.length();
    for (int at = 0; at < n;) {
        while (at < n && (value[at] == ' ' || value[at] == '\t'))
            at++;
        int end = at;
        while (end < n && value[end] != ' ' && value[end] != '\t')
            end++;
        if (end == at)
            break;
        str const item = value.substr(at, end - at);
        at = end;
        int const eq = item.find(str("="));
        str const name = eq < 0 ? item : item.leftstr(eq);
        str const v = eq < 0 ? str() : item.substr(eq + 1);
        auto size = [&v] {
            if (v.empty())
                return 65536;
            int const n = v.is_number() ? v.value() : 0;
            return n < 0 ? 0 : n > 65536 ? 65536 : n;
        };
        if (name.icmp("pkt-loss-rle"))
            loss_rle_max = size();
        else if (name.icmp("pkt-dup-rle"))
            dup_rle_max = size();
        else if (name.icmp("pkt-rcpt-times"))
            rcpt_times_max = size();
        else if (name.icmp("stat-summary"))
            stat_summary_on = true;
        else if (name.icmp("voip-metrics"))
            voip_metrics_on = true;
    }
    enabled_ = voip_metrics_on || stat_summary_on || loss_rle_max > 0 || dup_rle_max > 0 || rcpt_times_max > 0;
}

void rtcp_xr::monitor(int seq, int rtp_ts, int receipt_time)
{
    if (history.capacity() < max_history)
        history.reserve(max_history);
    if (!history.empty()) {
        int const last = history.back().first;
        // A jump (a restarted sender) begins a new report rather than a
        // walk over the gap.
        if (seq - last > max_gap || last - seq > max_gap) {
            history.clear();
            report_started = false;
        }
    }
    auto it = std::lower_bound(history.begin(), history.end(), seq,
        [](std::pair<int, packet_event> const& e, int s) { return e.first < s; });
    if (it != history.end() && it->first == seq) {
        it->second.add(rtp_ts, receipt_time);
        return;
    }
    if (history.size() >= max_history)
        return;
    it = history.insert(it, {seq, packet_event {}});
    it->second.add(rtp_ts, receipt_time);
}

void rtcp_xr::monitor_jitter(int rtp_ts, int arrival)
{
    if (jitter_started) {
        int const d = int(uint32_t(rtp_ts) - uint32_t(prev_rtp_ts)) - int(uint32_t(arrival) - uint32_t(prev_arrival));
        long long const a = d < 0 ? -(long long)d : d;
        int const ai = a > 0x7FFFFFFF ? 0x7FFFFFFF : int(a);
        if (ai < jitter_min || jitter_count == 0)
            jitter_min = ai;
        if (ai > jitter_max)
            jitter_max = ai;
        jitter_sum += a;
        jitter_count++;
        jitter_sq_sum += a * a;
        jitter += int((a - jitter) / 16);
    }
    prev_rtp_ts = rtp_ts;
    prev_arrival = arrival;
    jitter_started = true;
}

void rtcp_xr::report_round_trip_delay(int delay)
{
    if (delay < 0 || delay > 655359)
        return;
    rtt_mean = int(((long long)rtt_samples * rtt_mean + delay) / (rtt_samples + 1));
    if (rtt_samples < 16)
        rtt_samples++;
}

void rtcp_xr::process_rrtr_block(unsigned char const* block, int length, rtimestamp const& now)
{
    if (length < 12)
        return;
    rrtr_lrr = str(block + 6, 4);
    rrtr_time = now;
}

void rtcp_xr::process_dlrr_block(str const& own_ssrc, unsigned char const* block, int length, atimestamp const& now)
{
    if (own_ssrc.length() != 4)
        return;
    for (int at = 4; at + 12 <= length; at += 12) {
        unsigned char const* p = block + at;
        if (std::memcmp(p, own_ssrc.bytes(), 4) != 0)
            continue;
        uint32_t const lrr = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
        uint32_t const dlrr = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
        report_round_trip_delay(int(ntp_middle(now) - lrr - dlrr));
    }
}

// ---- Blocks ----

str rtcp_xr::rle(str const& ssrc, int start_seq, bool duplicates, int max) const
{
    if (history.empty() || max == 0)
        return str();
    rle_report_block b;
    for (int t = 0; t < 16; t++) {
        int const step = 1 << t;
        b.clear();
        int prev = start_seq;
        for (auto const& [key, event] : history) {
            if (key & (step - 1))
                continue;
            // Never more than max_gap bits for one gap.
            int s = ((prev >> t) + 1) << t;
            if (key - s > max_gap)
                s = ((key - max_gap) >> t) << t;
            for (; s < key; s += step)
                b.add_bit(s, false);
            b.add_bit(key, duplicates ? event.copies > 1 : true);
            prev = key;
        }
        str block = b.get_rle(ssrc, duplicates ? 2 : 1, t);
        if (block.length() < max)
            return block;
    }
    return str();
}

str rtcp_xr::get_loss_rle(str const& ssrc, int start_seq) const { return rle(ssrc, start_seq, false, loss_rle_max); }

str rtcp_xr::get_dup_rle(str const& ssrc, int start_seq) const { return rle(ssrc, start_seq, true, dup_rle_max); }

str rtcp_xr::get_rcpt_times(str const& ssrc, int) const
{
    if (history.empty() || rcpt_times_max == 0)
        return str();
    for (int t = 0; t < 16; t++) {
        int const step = 1 << t;
        str runs;
        size_t i = 0;
        while (i < history.size()) {
            if (history[i].first & (step - 1)) {
                i++;
                continue;
            }
            // One run: keys step apart.
            size_t j = i;
            str times;
            int last = history[i].first;
            rtcp_put32(times, uint32_t(history[i].second.receipt_time));
            for (j = i + 1; j < history.size(); j++) {
                int const k = history[j].first;
                if (k & (step - 1))
                    continue;
                if (k != last + step)
                    break;
                rtcp_put32(times, uint32_t(history[j].second.receipt_time));
                last = k;
            }
            rtcp_put16(runs, history[i].first);
            rtcp_put16(runs, last + 1);
            runs += times;
            i = j;
        }
        str out;
        block_header(out, 3, t, 1 + runs.length() / 4);
        put_ssrc(out, ssrc);
        out += runs;
        if (out.length() < rcpt_times_max)
            return out;
    }
    return str();
}

str rtcp_xr::get_dlrr_block(str const& ssrc, rtimestamp const& now) const
{
    if (rrtr_lrr.length() != 4)
        return str();
    str out;
    block_header(out, 5, 0, 3);
    put_ssrc(out, ssrc);
    out += rrtr_lrr;
    long long const ms = rrtr_time.empty() ? 0 : now.diff_ms(rrtr_time);
    rtcp_put32(out, uint32_t(ms * 65536 / 1000));
    return out;
}

void rtcp_xr::calc_stat_summary(str const& ssrc)
{
    int begin = 0, end = 0, dups = 0;
    if (!history.empty()) {
        begin = history.front().first;
        end = history.back().first + 1;
    }
    for (auto const& e : history)
        if (e.second.copies > 1)
            dups++;
    int const lost = end - begin - int(history.size());
    long long const n = jitter_count;
    long long const m = n ? (jitter_sum + n / 2) / n : 0;
    long long const dev = n ? isqrt((jitter_sq_sum + n / 2) / n - m * m) : 0;
    mean_jitter_ms = to_ms(m);
    str out;
    block_header(out, 6, 0xE0, 9);
    put_ssrc(out, ssrc);
    rtcp_put16(out, begin);
    rtcp_put16(out, end);
    rtcp_put32(out, uint32_t(lost < 0 ? 0 : lost));
    rtcp_put32(out, uint32_t(dups));
    rtcp_put32(out, uint32_t(to_ms(jitter_min)));
    rtcp_put32(out, uint32_t(to_ms(jitter_max)));
    rtcp_put32(out, uint32_t(mean_jitter_ms));
    rtcp_put32(out, uint32_t(to_ms(dev)));
    rtcp_put32(out, 0);
    stat_summary_block = out;
}

void rtcp_xr::add_received(int receipt_time)
{
    loss_history = (loss_history << 1) | 1;
    std::copy(arrival_window + 1, arrival_window + 18, arrival_window);
    arrival_window[17] = receipt_time;
    if (vm_packets == 0)
        first_arrival = receipt_time;
    last_arrival = receipt_time;
    vm_packets++;
    process_burst();
}

void rtcp_xr::add_lost()
{
    loss_history <<= 1;
    std::copy(arrival_window + 1, arrival_window + 18, arrival_window);
    arrival_window[17] = 0;
    vm_packets++;
    process_burst();
}

void rtcp_xr::process_burst()
{
    bool const lost = ((loss_history >> 16) & 1) == 0;
    bool const quiet = (loss_history & 0xFFFF) == 0xFFFF;
    if (in_burst && lost && quiet) {
        int const w2 = arrival_window[2];
        burst_time_total += int(uint32_t(w2) - uint32_t(burst_mark)) / 8;
        burst_mark = w2;
        bursts++;
        in_burst = false;
    } else if (!in_burst && lost && !quiet) {
        in_burst = true;
        burst_mark = arrival_window[0];
    }
    if (lost) {
        vm_lost++;
        (in_burst ? burst_lost : gap_lost)++;
    }
    (in_burst ? burst_packets : gap_packets)++;
}

void rtcp_xr::calc_voip_metrics(str const& ssrc, int codec, int packet_ms)
{
    if (ssrc.empty())
        return;
    for (auto const& [key, event] : history) {
        if (vm_packets != 0 && key > vm_last_seq && key - vm_last_seq <= max_gap)
            for (int s = vm_last_seq + 1; s < key; s++)
                add_lost();
        add_received(event.receipt_time);
        vm_last_seq = key;
    }
    int burst_time = burst_time_total;
    if (in_burst)
        burst_time += int(uint32_t(last_arrival) - uint32_t(burst_mark) + 4) / 8;
    int const n_bursts = bursts + (in_burst ? 1 : 0);
    int const n_gaps = bursts + 1;
    int const gap_time = int(uint32_t(last_arrival) - uint32_t(first_arrival) + 4) / 8 - burst_time;
    burst_duration = n_bursts ? clamp((burst_time + n_bursts / 2) / n_bursts, 65535) : 0;
    gap_duration = clamp((gap_time + n_gaps / 2) / n_gaps, 65535);
    auto rate = [](int part, int whole) {
        return whole ? clamp(int(((long long)part * 256 + whole / 2) / whole), 255) : 0;
    };
    loss_rate = rate(vm_lost, vm_packets);
    discard_rate = rate(vm_discarded, vm_packets);
    burst_density = rate(burst_lost, burst_packets);
    gap_density = rate(gap_lost, gap_packets);
    int const round_trip_ms = int((long long)rtt_mean * 1000 / 65536);
    str out;
    block_header(out, 7, 0, 8);
    put_ssrc(out, ssrc);
    put8(out, loss_rate);
    put8(out, discard_rate);
    put8(out, burst_density);
    put8(out, gap_density);
    rtcp_put16(out, burst_duration);
    rtcp_put16(out, gap_duration);
    rtcp_put16(out, round_trip_ms);
    rtcp_put16(out, 0);
    put8(out, 127);
    put8(out, 127);
    put8(out, 127);
    put8(out, 16);
    put8(out, 0);
    put8(out, 0);
    put8(out, calc_mos_lq(codec));
    put8(out, calc_mos_cq(codec, packet_ms, round_trip_ms, mean_jitter_ms));
    put8(out, 0);
    put8(out, 0);
    rtcp_put16(out, 0);
    rtcp_put16(out, 0);
    rtcp_put16(out, 0);
    voip_metrics_block = out;
}

str rtcp_xr::get_packet(str const& remote_ssrc, str const& own_ssrc, rtimestamp const& now)
{
    if (history.empty())
        return str();
    if (!report_started) {
        report_start_seq = history.front().first - 1;
        report_started = true;
    }
    str blocks;
    if (loss_rle_max > 0)
        blocks += get_loss_rle(remote_ssrc, report_start_seq);
    if (dup_rle_max > 0)
        blocks += get_dup_rle(remote_ssrc, report_start_seq);
    if (rcpt_times_max > 0)
        blocks += get_rcpt_times(remote_ssrc, report_start_seq);
    blocks += get_dlrr_block(remote_ssrc, now);
    if (stat_summary_on)
        blocks += stat_summary_block;
    if (voip_metrics_on)
        blocks += voip_metrics_block;
    report_start_seq = history.back().first;
    history.clear();
    rrtr_lrr.clear();
    rrtr_time.clear();
    str out;
    put8(out, 0x80);
    put8(out, 207);
    rtcp_put16(out, (blocks.length() + 4) / 4);
    if (own_ssrc.length() == 4)
        out += own_ssrc;
    else
        rtcp_put32(out, 0);
    out += blocks;
    return out;
}

// ---- The report text ----

str rtcp_xr::get_vq_report(str const& b, int iaj)
{
    if (b.length() <= 4)
        return str();
    str out;
    int const rx = b[28];
    int const jba = (rx >> 4) & 3, jbr = rx & 0x0F;
    int const jbn = get16(b, 30), jbm = get16(b, 32), jbx = get16(b, 34);
    if (jba || jbr || jbn || jbm || jbx)
        out += str::sprintf("JitterBuffer:JBA=%d JBR=%d JBN=%d JBM=%d JBX=%d\r\n", str::arg_int(jba),
            str::arg_int(jbr), str::arg_int(jbn), str::arg_int(jbm), str::arg_int(jbx));
    out += str::sprintf("PacketLoss:NLR=%s JDR=%s\r\n", str::arg_str(get_percentage(b[8], 255)),
        str::arg_str(get_percentage(b[9], 255)));
    out += str::sprintf("BurstGapLoss:BLD=%s BD=%d GLD=%s GD=%d GMIN=%d\r\n", str::arg_str(get_percentage(b[10], 255)),
        str::arg_int(get16(b, 12)), str::arg_str(get_percentage(b[11], 255)), str::arg_int(get16(b, 14)),
        str::arg_int(b[23]));
    out += str::sprintf("Delay:RTD=%d ESD=%d IAJ=%d\r\n", str::arg_int(get16(b, 16)), str::arg_int(get16(b, 18)),
        str::arg_int(iaj));
    int const lq = b[26], cq = b[27];
    if (lq != 127 && cq != 127)
        out += str::sprintf("QualityEst:MOSLQ=%d.%d MOSCQ=%d.%d\r\n", str::arg_int(lq / 10), str::arg_int(lq % 10),
            str::arg_int(cq / 10), str::arg_int(cq % 10));
    if (b[22] != 127)
        out += str::sprintf("Signal:RERL=%d\r\n", str::arg_int(b[22]));
    return out;
}
