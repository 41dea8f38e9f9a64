#pragma once
// The SIP-server half's threads and the counts the memory report shows.
// Everything here works under srv_run_mutex.

#include <atomic>
#include <set>

#include "foundation/str.h"
#include "runtime/udp.h"

// The DNS client's sockets, opened by the SIP socket thread.
extern udp dns_port4;
extern udp dns_port6;

// Bodies of the RTP thread, the SIP socket thread and the SIP timer thread.
[[noreturn]] void run_pbxsrv_rtp();
[[noreturn]] void run_pbxsrv_sip();
[[noreturn]] void run_pbxsrv_sip_timer();

// Gives the call legs and the bus the SIP server's services; at start-up,
// after the call legs start.
void start_sip_server();
// What start_sip_server installs first: the lookups and handlers that the
// layers below the SIP server (sip, runtime) call through their hooks.
void install_sip_server_hooks();

// Removes each registration named in the set.
void remove_all_registrations(std::set<str>& registrations);

int authentication_failures_size();
int authentication_list_size();
int pending_packets_size();
// The responses kept for repetitions of the requests they answer, and the
// kB their records take.
int stored_responses_size();
int stored_responses_kb();
int dialog_cseqs_size();
int publishers_size();
int reg_ins_size();
int ipadr2regs_size();
// The caller holds srv_run_mutex.
int srvtrunks_size();

// The CPU meter in percent: the share of time the RTP thread was busy over
// its last measuring period (0 until it has measured).
extern std::atomic<int> performance_media;
int get_performance();
// Adds one busy stretch (from the end of the previous wait to the start of
// this one) and one wait to the sums; nothing when a time is empty or the
// busy stretch is over 50 ms.
void performance_statistics(rtimestamp const& previous_end, rtimestamp const& wait_start, rtimestamp const& wait_end);
// The busy share in percent since the last reading, and resets the sums.
int performance_media_share();
