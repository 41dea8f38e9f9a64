#pragma once
// RTCP extended reports (RFC 3611) of one leg's received stream: the
// history between two reports, the RLE, receipt-time, DLRR, statistics
// summary and VoIP metrics blocks, the jitter and round-trip figures, and
// the voice-quality report text (RFC 6035) built from a VoIP metrics block.
// No lock: the leg's callers guard it (srv_run_mutex). Integer arithmetic
// only.

#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/str.h"
#include "foundation/timestamp.h"

// MOS of a codec, times 2000; 0 for a codec outside the table.
int get_codec_mos(int codec);
// MOS times 10; 127 when unavailable.
int calc_mos_lq(int codec);
int calc_mos_cq(int codec, int packet_ms, int round_trip_ms, int jitter_ms);
// value of total in per cent with one decimal ("50.2").
str get_percentage(int value, int total);
// The middle 32 bits of a wall-clock time as NTP.
uint32_t ntp_middle(atimestamp const& t);

class rtcp_xr {
public:
    struct packet_event {
        int rtp_ts = 0;
        int receipt_time = 0;
        int copies = 0;
        bool add(int ts, int receipt)
        {
            if (copies == 0) {
                rtp_ts = ts;
                receipt_time = receipt;
            }
            return ++copies == 1;
        }
    };

    struct rle_report_block {
        bool vector_mode = false;
        int count = 0;
        bool run_bit = false;
        int bits = 0;
        str chunks;
        int begin_seq = -1;
        int end_seq = -1;

        void clear();
        void add_bit(int seq, bool bit);
        void append_rle();
        str get_rle(str const& ssrc, int block_type, int thinning);
    };

    rtcp_xr() { clear(); }
    void clear();

    void set_mode(str const& value);
    bool enabled() const { return enabled_; }

    void monitor(int seq, int rtp_ts, int receipt_time);
    void monitor_jitter(int rtp_ts, int arrival);
    int get_interarrival_jitter() const { return (jitter + 4) / 8; }

    void report_round_trip_delay(int delay);
    void process_rrtr_block(unsigned char const* block, int length, rtimestamp const& now);
    void process_dlrr_block(str const& own_ssrc, unsigned char const* block, int length, atimestamp const& now);

    void calc_stat_summary(str const& ssrc);
    void calc_voip_metrics(str const& ssrc, int codec, int packet_ms);
    str const& get_stat_summary() const { return stat_summary_block; }
    str const& get_voip_metrics() const { return voip_metrics_block; }

    str get_loss_rle(str const& ssrc, int start_seq) const;
    str get_dup_rle(str const& ssrc, int start_seq) const;
    str get_rcpt_times(str const& ssrc, int start_seq) const;
    str get_dlrr_block(str const& ssrc, rtimestamp const& now) const;
    str get_packet(str const& remote_ssrc, str const& own_ssrc, rtimestamp const& now);

    // The metric lines of the voice-quality report for one VoIP metrics
    // block (with its header); iaj in ms.
    static str get_vq_report(str const& block, int iaj);

    // Read by tests and the report.
    int rtt_mean = 0;
    int rtt_samples = 0;
    int loss_rle_max = 0, dup_rle_max = 0, rcpt_times_max = 0;
    bool stat_summary_on = false, voip_metrics_on = false;
    int mean_jitter_ms = 0;
    int vm_lost = 0, vm_packets = 0, bursts = 0, burst_lost = 0, gap_lost = 0;
    std::vector<std::pair<int, packet_event>> const& get_history() const { return history; }

private:
    // A report's history is bounded: a peer's stream can make it no longer.
    static constexpr size_t max_history = 2048;
    // A gap in the sequence longer than this starts the history afresh
    // instead of being walked bit by bit.
    static constexpr int max_gap = 3000;

    void add_received(int receipt_time);
    void add_lost();
    void process_burst();
    str rle(str const& ssrc, int start_seq, bool duplicates, int max) const;

    bool enabled_ = false;
    int report_start_seq = 0;
    bool report_started = false;
    // Sorted by sequence number; its storage is kept between reports.
    std::vector<std::pair<int, packet_event>> history;
    str rrtr_lrr;
    rtimestamp rrtr_time;
    bool in_burst = false;
    uint32_t loss_history = 0xFFFFFFFF;
    int arrival_window[18] {};
    int vm_discarded = 0;
    int burst_mark = 0;
    int burst_packets = 0;
    int gap_packets = 0;
    int burst_time_total = 0;
    int vm_last_seq = 0;
    int first_arrival = 0;
    int last_arrival = 0;
    int burst_duration = 0, gap_duration = 0;
    int loss_rate = 0, discard_rate = 0, burst_density = 0, gap_density = 0;
    str stat_summary_block;
    str voip_metrics_block;
    bool jitter_started = false;
    int prev_rtp_ts = 0, prev_arrival = 0;
    int jitter_min = 0, jitter_max = 0;
    int jitter = 0;
    int jitter_count = 0;
    long long jitter_sum = 0, jitter_sq_sum = 0;
};
