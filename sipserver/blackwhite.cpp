#include "sipserver/blackwhite.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_map>

#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/ssoap_vocab.h"
#include "db/config.h"
#include "foundation/utils_ip.h"
#include "foundation/utils_text.h"

namespace {

// The prefix lengths kept, longest first: the order of the look-up.
constexpr int ipv4_mask[] = {32, 30, 29, 28, 27, 26, 25, 24, 16, 8, 0};
constexpr int ipv6_mask[] = {128, 64, 0};

// One entry: the family (4 or 16 bytes), the prefix length and the address
// with every bit beyond the prefix cleared, as two big-endian halves.
struct prefix_key {
    uint64_t hi;
    uint64_t lo;
    uint32_t family_bits; // family << 8 | prefix length

    bool operator==(prefix_key const& o) const { return hi == o.hi && lo == o.lo && family_bits == o.family_bits; }
};

struct prefix_hash {
    size_t operator()(prefix_key const& k) const
    {
        uint64_t h = k.hi * 0x9e3779b97f4a7c15ULL ^ k.lo;
        h = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ULL ^ k.family_bits;
        return size_t(h ^ (h >> 32));
    }
};

// A leaf lock: nothing else is taken while it is held, and no string is
// copied under it.
std::mutex bw_mutex;
std::unordered_map<prefix_key, bool, prefix_hash> bw_list;

// Failed authentications of one source within the window, oldest first,
// each with the account it tried: a success of an account forgets only the
// failures against that account, so an attacker's own account cannot wipe
// his guesses at the others.
struct authentication_failure {
    rtimestamp at;
    str user;
};
std::map<str, std::deque<authentication_failure>> authentication_failures;
// The time of every counted failure, oldest first, with its source: the
// index of the expiry walk. An entry whose failure is gone already (a
// success, a block) is dropped when the walk reaches it.
std::multimap<rtimestamp, str> authentication_list;
// Sources and failures kept at most: a peer that sends failures from many
// addresses costs a bounded amount of memory, the oldest going first.
constexpr size_t max_failure_sources = 65536;
constexpr size_t max_failure_entries = 4 * max_failure_sources;

// Drops the failures of the walk's oldest entry; under bw_mutex.
void drop_oldest_failure()
{
    auto const oldest = authentication_list.begin();
    auto const record = authentication_failures.find(oldest->second);
    if (record != authentication_failures.end()) {
        auto& entries = record->second;
        while (!entries.empty() && !(oldest->first < entries.front().at))
            entries.pop_front();
        if (entries.empty())
            authentication_failures.erase(record);
    }
    authentication_list.erase(oldest);
}

uint64_t load_be(unsigned char const* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

uint64_t keep_bits(uint64_t v, int bits) // bits of 64 from the top
{
    if (bits <= 0)
        return 0;
    if (bits >= 64)
        return v;
    return v & ~(~uint64_t(0) >> bits);
}

// The address as a key of the given prefix; hi/lo hold the whole address.
prefix_key make_key(int family, uint64_t hi, uint64_t lo, int bits)
{
    prefix_key k;
    if (family == 4) {
        k.hi = keep_bits(hi << 32, bits);
        k.lo = 0;
    } else {
        k.hi = keep_bits(hi, bits);
        k.lo = keep_bits(lo, bits - 64);
    }
    k.family_bits = uint32_t(family) << 8 | uint32_t(bits);
    return k;
}

bool split(str const& address, uint64_t& hi, uint64_t& lo)
{
    if (address.length() == 4) {
        hi = load_be(address.bytes(), 4);
        lo = 0;
        return true;
    }
    if (address.length() == 16) {
        hi = load_be(address.bytes(), 8);
        lo = load_be(address.bytes() + 8, 8);
        return true;
    }
    return false;
}

bool listed_length(int family, int prefix)
{
    if (family == 4) {
        for (int m : ipv4_mask)
            if (m == prefix)
                return true;
        return false;
    }
    for (int m : ipv6_mask)
        if (m == prefix)
            return true;
    return false;
}

}

void bw_add_source(str const& address, int prefix, bool allow)
{
    uint64_t hi, lo;
    if (!split(address, hi, lo))
        return;
    int family = address.length();
    if (!listed_length(family, prefix))
        return;
    prefix_key k = make_key(family, hi, lo, prefix);
    std::lock_guard<std::mutex> g(bw_mutex);
    bw_list[k] = allow;
}

void bw_sub_source(str const& address, int prefix)
{
    uint64_t hi, lo;
    if (!split(address, hi, lo))
        return;
    int family = address.length();
    if (!listed_length(family, prefix))
        return;
    std::lock_guard<std::mutex> g(bw_mutex);
    bw_list.erase(make_key(family, hi, lo, prefix));
}

namespace {

// The allow flag of the longest listed prefix of the address; `unlisted`
// when no prefix is listed, false for an address of no family.
bool longest_listed(str const& address, bool unlisted)
{
    uint64_t hi, lo;
    if (!split(address, hi, lo))
        return false;
    int family = address.length();
    int const* masks = family == 4 ? ipv4_mask : ipv6_mask;
    int count = family == 4 ? int(std::size(ipv4_mask)) : int(std::size(ipv6_mask));
    std::lock_guard<std::mutex> g(bw_mutex);
    if (bw_list.empty())
        return unlisted;
    for (int i = 0; i < count; i++) {
        auto it = bw_list.find(make_key(family, hi, lo, masks[i]));
        if (it != bw_list.end())
            return it->second;
    }
    return unlisted;
}

} // namespace

bool bw_valid_source(str const& address) { return longest_listed(address, true); }

bool bw_listed_allowed(str const& address) { return longest_listed(address, false); }

void bw_clear()
{
    std::lock_guard<std::mutex> g(bw_mutex);
    bw_list.clear();
    authentication_failures.clear();
    authentication_list.clear();
}

namespace {

// The settings of the failure count, read before bw_mutex: nothing else is
// taken under it. A missing or broken setting is its default, never "block
// at once".
struct failure_rules {
    size_t attempts;
    long long window; // ticks
    failure_rules()
    {
        str const attempts_text = ctrl_read_registry(ctrl_settings::blacklist_attempts);
        str const period_text = ctrl_read_registry(ctrl_settings::blacklist_period);
        str const window_text = ctrl_read_registry(ctrl_settings::blacklist_window);
        attempts = attempts_text.is_number() && attempts_text.value() > 0 ? attempts_text.value() : 4;
        // Slow guessing is caught by the window; the period of older
        // installations still counts when it is the longer one.
        long long const period_ms = period_text.is_number() ? period_text.value() : 1000;
        long long const window_s = window_text.is_number() ? window_text.value() : 900;
        window = std::max(period_ms * rtimestamp::ms2ticks(1), window_s * rtimestamp::s2ticks(1));
    }
};

// The entries listed for the address: the one of its longest listed
// prefix (1 allowed, 0 blocked, -1 none), and whether any prefix is
// allowed. Under bw_mutex.
struct listed_entries {
    int longest = -1;
    bool any_allowed = false;
    listed_entries(int family, uint64_t hi, uint64_t lo)
    {
        int const* masks = family == 4 ? ipv4_mask : ipv6_mask;
        int const count = family == 4 ? int(std::size(ipv4_mask)) : int(std::size(ipv6_mask));
        for (int i = 0; i < count; i++) {
            auto it = bw_list.find(make_key(family, hi, lo, masks[i]));
            if (it == bw_list.end())
                continue;
            if (longest < 0)
                longest = it->second ? 1 : 0;
            any_allowed = any_allowed || it->second;
        }
    }
};

// Failures older than the window go; a zero time expires none. Under
// bw_mutex.
void expire_failures(rtimestamp const& time, long long window)
{
    while (!authentication_list.empty() && time.diff_ticks(authentication_list.begin()->first) >= window)
        drop_oldest_failure();
}

} // namespace

int authentication_failures_left(rtimestamp const& time, str const& address)
{
    uint64_t hi, lo;
    if (!split(address, hi, lo))
        return 0;
    failure_rules const rules;
    std::lock_guard<std::mutex> g(bw_mutex);
    listed_entries const listed(address.length(), hi, lo);
    if (listed.longest == 0)
        return 0;
    if (listed.any_allowed)
        return INT_MAX;
    expire_failures(time, rules.window);
    auto const record = authentication_failures.find(address);
    size_t const failed = record == authentication_failures.end() ? 0 : record->second.size();
    return failed >= rules.attempts ? 0 : int(rules.attempts - failed);
}

void authentication_result(rtimestamp const& time, str const& address, bool success, str const& user, str const& reason)
{
    uint64_t hi, lo;
    if (!split(address, hi, lo))
        return;
    // A success proves one account: without one there is nothing to forget.
    if (success && user.empty())
        return;
    int const family = address.length();
    failure_rules const rules;
    size_t const attempts = rules.attempts;
    str const who = utils::own_copy(user);
    bool block = false, report = false;
    {
        std::lock_guard<std::mutex> g(bw_mutex);
        if (listed_entries(family, hi, lo).any_allowed)
            return;
        expire_failures(time, rules.window);
        auto record = authentication_failures.find(address);
        if (success) {
            if (record != authentication_failures.end()) {
                auto& entries = record->second;
                entries.erase(std::remove_if(entries.begin(), entries.end(),
                                  [&](authentication_failure const& f) { return f.user == who; }),
                    entries.end());
                if (entries.empty()) {
                    authentication_failures.erase(record);
                    report = true;
                }
            }
        } else {
            if (record == authentication_failures.end()) {
                while (authentication_failures.size() >= max_failure_sources && !authentication_list.empty())
                    drop_oldest_failure();
                record = authentication_failures.emplace(address, std::deque<authentication_failure>()).first;
            }
            record->second.push_back(authentication_failure {time, who});
            authentication_list.emplace(time, address);
            if (record->second.size() >= attempts) {
                // Blocked from here on; once released, it starts afresh.
                // Listed under the same hold that forgets the failures, so
                // that no one sees the source with neither.
                block = report = true;
                authentication_failures.erase(record);
                bw_list[make_key(family, hi, lo, family * 8)] = false;
            }
            while (authentication_list.size() > max_failure_entries)
                drop_oldest_failure();
        }
    }
    if (report)
        soap_blacklist_adr(utils::readable_ip(address, true), block, reason);
}

void soap_blacklist_adr(str const& address, bool state, str const& reason)
{
    using namespace ssoap;
    str b = c_soap_blacklist_adr_start;
    bus_add_text(b, c_adr_start, c_adr_end, address);
    bus_add_bool(b, c_state_start, c_state_end, state);
    if (!reason.empty())
        bus_add_text(b, c_reason_start, c_reason_end, reason);
    b += c_soap_blacklist_adr_end;
    soap_send_request(b);
}

int authentication_failures_size()
{
    std::lock_guard<std::mutex> g(bw_mutex);
    return int(authentication_failures.size());
}

int authentication_list_size()
{
    std::lock_guard<std::mutex> g(bw_mutex);
    return int(authentication_list.size());
}
