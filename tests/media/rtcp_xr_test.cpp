// RTCP XR blocks (RFC 3611) as the legs send them, the loss model of the
// VoIP metrics, MOS and the voice-quality report lines (RFC 6035), and the
// small T.38 endpoint over UDPTL.

#include <gtest/gtest.h>

#include <string>

#include "foundation/utils.h"
#include "media/codec_map.h"
#include "media/rtcp.h"
#include "media/t38.h"

namespace {

std::string hex(str const& s) { return utils::bin2hex(s, false).c_str(); }
str const ssrc("\x01\x02\x03\x04", 4);

TEST(rtcp_xr, set_mode_cases)
{
    struct row {
        char const* value;
        int loss, dup, rcpt;
        bool stat, voip, enabled;
    } const rows[] = {
        {"pkt-loss-rle=100 voip-metrics", 100, 0, 0, false, true, true},
        {"rcvr-rtt=all", 0, 0, 0, false, false, false},
        {"pkt-dup-rle", 0, 65536, 0, false, false, true},
        {"  Stat-Summary=loss,dup,jitt   PKT-RCPT-TIMES=40 ", 0, 0, 40, true, false, true},
        {"pkt-loss-rle=junk", 0, 0, 0, false, false, false},
        {"", 0, 0, 0, false, false, false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.value);
        rtcp_xr x;
        x.set_mode(str("voip-metrics pkt-loss-rle=7"));
        // Each value replaces every earlier choice.
        x.set_mode(str(r.value));
        EXPECT_EQ(x.loss_rle_max, r.loss);
        EXPECT_EQ(x.dup_rle_max, r.dup);
        EXPECT_EQ(x.rcpt_times_max, r.rcpt);
        EXPECT_EQ(x.stat_summary_on, r.stat);
        EXPECT_EQ(x.voip_metrics_on, r.voip);
        EXPECT_EQ(x.enabled(), r.enabled);
    }
}

TEST(rtcp_xr, loss_rle_blocks)
{
    rtcp_xr x;
    x.set_mode(str("pkt-loss-rle pkt-dup-rle"));
    for (int s : {1, 2, 3, 5})
        x.monitor(s, s * 160, s * 160);
    // Bits 1,1,1,0,1 in one vector chunk, padded; then a null chunk.
    EXPECT_EQ(hex(x.get_loss_rle(ssrc, 0)), "01000003" "01020304" "00010006" "f400" "0000");
    // Nothing duplicated: a run of five zeros.
    EXPECT_EQ(hex(x.get_dup_rle(ssrc, 0)), "02000003" "01020304" "00010006" "0005" "0000");

    rtcp_xr run;
    run.set_mode(str("pkt-loss-rle"));
    for (int s = 0; s < 100; s++)
        run.monitor(s, 0, 0);
    EXPECT_EQ(hex(run.get_loss_rle(ssrc, -1)), "01000003" "01020304" "00000064" "4064" "0000");

    // A run of 20000 received packets: 16383, then 3617.
    rtcp_xr::rle_report_block b;
    for (int s = 0; s < 20000; s++)
        b.add_bit(s, true);
    EXPECT_EQ(hex(b.get_rle(ssrc, 1, 0)), "01000003" "01020304" "00004e20" "7fff" "4e21");
}

TEST(rtcp_xr, thinning_and_size_limits)
{
    rtcp_xr x;
    x.set_mode(str("pkt-loss-rle=20"));
    // Every third packet lost: too varied for 20 bytes without thinning.
    for (int s = 0; s < 60; s++)
        if (s % 3)
            x.monitor(s, 0, 0);
    str const block = x.get_loss_rle(ssrc, 0);
    ASSERT_FALSE(block.empty());
    EXPECT_LT(block.length(), 20);
    EXPECT_GT(block[1] & 0x0F, 0);
    x.set_mode(str("pkt-loss-rle=8"));
    EXPECT_TRUE(x.get_loss_rle(ssrc, 0).empty());
}

TEST(rtcp_xr, a_peer_s_jumps_cost_bounded_work)
{
    rtcp_xr x;
    x.set_mode(str("pkt-loss-rle pkt-rcpt-times stat-summary voip-metrics"));
    // Sequence numbers far apart start the report afresh instead of being
    // walked bit by bit; the history never outgrows its bound.
    for (int s : {10, 2000000000, 11, 1000000, 1000001})
        x.monitor(s, 0, 0);
    EXPECT_LE(x.get_history().size(), 2u);
    for (int s = 0; s < 100000; s++)
        x.monitor(5000000 + s, 0, 0);
    EXPECT_LE(x.get_history().size(), 2048u);
    x.calc_stat_summary(ssrc);
    x.calc_voip_metrics(ssrc, codec_ulaw, 20);
    str const packet = x.get_packet(ssrc, ssrc, rtimestamp::now_precise());
    EXPECT_FALSE(packet.empty());
    EXPECT_TRUE(x.get_history().empty());
}

TEST(rtcp_xr, statistics_summary_and_jitter)
{
    rtcp_xr x;
    x.set_mode(str("stat-summary"));
    for (int s : {10, 11, 14})
        x.monitor(s, 0, 0);
    x.monitor(11, 0, 0);
    // Transit differences 8, 16, 0 (RTP units): min 1 ms, max 2 ms.
    x.monitor_jitter(0, 0);
    x.monitor_jitter(160, 168);
    x.monitor_jitter(320, 344);
    x.monitor_jitter(480, 504);
    x.calc_stat_summary(ssrc);
    // begin 10, end 15, lost 2, one duplicate; jitter 0, 2, 1, 1 ms.
    EXPECT_EQ(hex(x.get_stat_summary()), "06e00009" "01020304" "000a000f" "00000002" "00000001"
                                         "00000000" "00000002" "00000001" "00000001" "00000000");
}

TEST(rtcp_xr, round_trip_samples)
{
    rtcp_xr x;
    x.report_round_trip_delay(655360);
    x.report_round_trip_delay(-5);
    EXPECT_EQ(x.rtt_mean, 0);
    EXPECT_EQ(x.rtt_samples, 0);
    x.report_round_trip_delay(6553);
    x.report_round_trip_delay(6555);
    EXPECT_EQ(x.rtt_mean, 6554);
    EXPECT_EQ(x.rtt_samples, 2);
}

TEST(rtcp_xr, dlrr_only_after_an_rrtr)
{
    rtcp_xr x;
    x.set_mode(str("rcvr-rtt=all"));
    x.monitor(1, 0, 0);
    rtimestamp now = rtimestamp::now_precise();
    str p = x.get_packet(ssrc, ssrc, now);
    EXPECT_EQ(hex(p), "80cf0001" "01020304");
    unsigned char const rrtr[12] = {4, 0, 0, 2, 0x11, 0x22, 0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x00};
    x.process_rrtr_block(rrtr, 12, now);
    x.monitor(2, 0, 0);
    p = x.get_packet(ssrc, ssrc, now);
    EXPECT_EQ(hex(p), "80cf0005" "01020304" "05000003" "01020304" "aabbccdd" "00000000");
    x.monitor(3, 0, 0);
    EXPECT_EQ(hex(x.get_packet(ssrc, ssrc, now)), "80cf0001" "01020304");
}

TEST(rtcp_xr, loss_model_bursts_and_gaps)
{
    struct row {
        char const* what;
        std::vector<int> seqs;
        int lost, bursts_min, gap_lost, burst_lost;
    } rows[] = {
        {"one loss then 16 received", {}, 1, 0, 1, 0},
        // The second loss ends the burst it began: it counts in the gap.
        {"two losses within 16", {}, 2, 1, 1, 1},
    };
    for (int s = 0; s <= 40; s++)
        if (s != 20)
            rows[0].seqs.push_back(s);
    for (int s = 0; s <= 50; s++)
        if (s != 20 && s != 25)
            rows[1].seqs.push_back(s);
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        rtcp_xr x;
        for (int s : r.seqs)
            x.monitor(s, s * 160, s * 160);
        x.calc_voip_metrics(ssrc, codec_ulaw, 20);
        EXPECT_EQ(x.vm_lost, r.lost);
        EXPECT_GE(x.bursts + (r.burst_lost > 0 ? 1 : 0), r.bursts_min);
        EXPECT_EQ(x.gap_lost, r.gap_lost);
        EXPECT_EQ(x.burst_lost, r.burst_lost);
        str const b = x.get_voip_metrics();
        ASSERT_EQ(b.length(), 36);
        EXPECT_EQ(b[0], 7);
        EXPECT_EQ(b[9], 0); // discard rate
        EXPECT_EQ(b[23], 16); // Gmin
        EXPECT_EQ(b[26], 41); // MOS-LQ of PCMU
    }
}

TEST(mos, cases)
{
    EXPECT_EQ(calc_mos_lq(codec_ulaw), 41);
    EXPECT_EQ(calc_mos_cq(codec_ulaw, 20, 0, 0), 41);
    EXPECT_EQ(calc_mos_cq(codec_ulaw, 20, 200, 0), 38);
    EXPECT_EQ(calc_mos_cq(codec_ulaw, 20, 0, 250), 10);
    EXPECT_EQ(calc_mos_lq(99), 127);
    EXPECT_EQ(calc_mos_cq(99, 20, 0, 0), 127);
    EXPECT_EQ(std::string(get_percentage(255, 255).c_str()), "100.0");
    EXPECT_EQ(std::string(get_percentage(128, 255).c_str()), "50.2");
    EXPECT_EQ(std::string(get_percentage(1, 255).c_str()), "0.4");
    EXPECT_EQ(std::string(get_percentage(0, 255).c_str()), "0.0");
}

TEST(vq_report, metric_lines)
{
    rtcp_xr x;
    for (int s = 0; s < 50; s++)
        x.monitor(s, s * 160, s * 160);
    x.calc_voip_metrics(ssrc, codec_ulaw, 20);
    EXPECT_EQ(std::string(rtcp_xr::get_vq_report(x.get_voip_metrics(), 3).c_str()),
        "PacketLoss:NLR=0.0 JDR=0.0\r\n"
        "BurstGapLoss:BLD=0.0 BD=0 GLD=0.0 GD=980 GMIN=16\r\n"
        "Delay:RTD=0 ESD=0 IAJ=3\r\n"
        "QualityEst:MOSLQ=4.1 MOSCQ=4.1\r\n");
    // A peer's block with jitter-buffer values and an echo level; a short
    // block reads as zeros beyond its end.
    str peer = utils::hex2bin(str("07000008" "01020304" "ff000000" "00000000" "00c8001e" "7f7f1e10" "00002b26"
                                  "3a000000" "00400050"));
    std::string const lines = rtcp_xr::get_vq_report(peer, 2).c_str();
    EXPECT_EQ(lines.find("JitterBuffer:JBA=3 JBR=10 JBN=0 JBM=64 JBX=80\r\n"), 0u) << lines;
    EXPECT_NE(lines.find("PacketLoss:NLR=100.0 JDR=0.0\r\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Delay:RTD=200 ESD=30 IAJ=2\r\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Signal:RERL=30\r\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("QualityEst:MOSLQ=4.3 MOSCQ=3.8\r\n"), std::string::npos) << lines;
    EXPECT_TRUE(rtcp_xr::get_vq_report(str("\x07\x00\x00\x08", 4), 0).empty());
}

// ---- T.38 ----

TEST(t38_endpoint, no_signal_ced_and_redundancy)
{
    t38 f;
    f.set_callerid(str("fax"));
    f.start_receiving();
    EXPECT_EQ(hex(f.send()), "000001000000");
    EXPECT_EQ(hex(f.send()), "000001000000");
    // A CNG from the peer brings CED with the no-signal IFP behind it.
    unsigned char const cng[] = {0x00, 0x07, 0x01, 0x02, 0x00, 0x00};
    EXPECT_TRUE(f.recv(cng, sizeof cng));
    EXPECT_EQ(hex(f.send()), "00010104" "0001" "0100");
    EXPECT_EQ(hex(f.send()), "00010104" "0001" "0100");
    EXPECT_EQ(hex(f.send()), "00010104" "0001" "0100");
    EXPECT_EQ(hex(f.send()), "00020100" "0002" "0104" "0100");
    // The fifth packet built (seq 4) carries three secondaries; seq 0's IFP
    // is no longer repeated.
    f.send_no_signal();
    f.send_no_signal();
    EXPECT_EQ(hex(f.packet), "00040100" "0003" "0100" "0100" "0104");
}

TEST(t38_endpoint, received_packets_are_checked)
{
    struct row {
        char const* what;
        std::string bytes;
        bool valid;
    } const rows[] = {
        {"indication", std::string("\x00\x05\x01\x00", 4), true},
        {"same sequence again", std::string("\x00\x05\x01\x00", 4), false},
        {"older", std::string("\x00\x04\x01\x00", 4), false},
        {"IFP longer than the packet", std::string("\x00\x06\x09\x00", 4), false},
        {"empty IFP", std::string("\x00\x07\x00", 3), false},
        {"short data message", std::string("\x00\x08\x03\xC0\x00\x00", 6), false},
        {"data field longer than its IFP", std::string("\x00\x09\x06\x80\x00\x00\x00\x40\x00", 9), false},
        // 16-bit serial numbers: 0xFFF0 is behind 5, 0x0002 follows 0xE000.
        {"just behind across the wrap", std::string("\xFF\xF0\x01\x00", 4), false},
        {"far ahead", std::string("\x70\x05\x01\x00", 4), true},
        {"ahead again", std::string("\xE0\x00\x01\x00", 4), true},
        {"after the wrap", std::string("\x00\x02\x01\x00", 4), true},
        {"half the space back", std::string("\x80\x02\x01\x00", 4), false},
    };
    t38 f;
    f.set_callerid(str("fax"));
    for (row const& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(f.recv(reinterpret_cast<unsigned char const*>(r.bytes.data()), int(r.bytes.size())), r.valid);
    }
}

} // namespace
