#include "sipserver/blackwhite.h"

#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_map>

#include "bus/envelope.h"
#include "bus/queue.h"
#include "bus/ssoap_vocab.h"
#include "db/config.h"
#include "foundation/utils_ip.h"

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

// Failed authentications of one source since the first counted one.
struct authentication_failure {
    rtimestamp first;
    int count = 1;
};
std::map<str, authentication_failure> authentication_failures;
// First-failure times, oldest first: the index of the expiry walk.
std::multimap<rtimestamp, str> authentication_list;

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

bool bw_valid_source(str const& address)
{
    uint64_t hi, lo;
    if (!split(address, hi, lo))
        return false;
    int family = address.length();
    int const* masks = family == 4 ? ipv4_mask : ipv6_mask;
    int count = family == 4 ? int(std::size(ipv4_mask)) : int(std::size(ipv6_mask));
    std::lock_guard<std::mutex> g(bw_mutex);
    if (bw_list.empty())
        return true;
    for (int i = 0; i < count; i++) {
        auto it = bw_list.find(make_key(family, hi, lo, masks[i]));
        if (it != bw_list.end())
            return it->second;
    }
    return true;
}

void bw_clear()
{
    std::lock_guard<std::mutex> g(bw_mutex);
    bw_list.clear();
    authentication_failures.clear();
    authentication_list.clear();
}

void authentication_result(rtimestamp const& time, str const& address, bool success, str const& reason)
{
    uint64_t hi, lo;
    if (!split(address, hi, lo))
        return;
    int const family = address.length();
    int const* masks = family == 4 ? ipv4_mask : ipv6_mask;
    int const count = family == 4 ? int(std::size(ipv4_mask)) : int(std::size(ipv6_mask));
    // Settings are read before the lock: nothing else is taken under it.
    // A missing or broken setting is its default, never "block at once".
    str const attempts_text = ctrl_read_registry(ctrl_settings::blacklist_attempts);
    str const period_text = ctrl_read_registry(ctrl_settings::blacklist_period);
    int const attempts = attempts_text.is_number() && attempts_text.value() > 0 ? attempts_text.value() : 4;
    int const period = period_text.is_number() ? period_text.value() : 1000;
    bool block = false, report = false;
    {
        std::lock_guard<std::mutex> g(bw_mutex);
        for (int i = 0; i < count; i++) {
            auto it = bw_list.find(make_key(family, hi, lo, masks[i]));
            if (it != bw_list.end() && it->second)
                return;
        }
        auto record = authentication_failures.find(address);
        if (success) {
            if (record != authentication_failures.end()) {
                authentication_failures.erase(record);
                report = true;
            }
        } else if (record != authentication_failures.end()) {
            record->second.count++;
            if (record->second.count >= attempts)
                block = report = true;
        } else {
            authentication_failures.emplace(address, authentication_failure {time, 1});
            authentication_list.emplace(time, address);
        }
        // Records older than the period go; a zero time is older than none.
        while (!authentication_list.empty()) {
            auto oldest = authentication_list.begin();
            if (time.diff_ms(oldest->first) < period)
                break;
            auto r = authentication_failures.find(oldest->second);
            if (r != authentication_failures.end()) {
                if (time.diff_ms(r->second.first) < period)
                    break;
                authentication_failures.erase(r);
            }
            authentication_list.erase(oldest);
        }
    }
    if (block)
        bw_add_source(address, family * 8, false);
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
