#pragma once
// The answers to non-INVITE requests that left by UDP for good, kept for the
// 32 s a repetition of the request may still come (RFC 3261 Timer J), or,
// for a REGISTER, until shortly after the device shows it has its answer
// (message_repetition, shorten_register_answers in sip_send.h). A
// registrar under load holds a hundred thousand of them, so each is one block
// of exact size from the system heap with only what a repetition needs: the
// text as it went, the keys it is matched by (places in that text), where it
// went and when it expires. No timer, no parsed message, no index node of its
// own: a Call-ID hash chain and the expiry order are links in the block.
// Blocks come from malloc, not the bins, so that what a burst leaves behind
// goes back to the system once the burst has expired.
//
// Runs under srv_run_mutex, as the rest of the transaction layer.

#include <cstdint>
#include <vector>

#include "foundation/str.h"
#include "foundation/timestamp.h"
#include "foundation/utils_ip.h"

struct stored_answer {
    struct field {
        uint32_t at = 0;
        uint32_t length = 0;
    };
    stored_answer* chain = nullptr; // next of the same hash bucket
    stored_answer* newer = nullptr; // expiry order
    stored_answer* older = nullptr;
    rtimestamp due;
    uint32_t hash = 0;
    // Its life was cut short (answer_table::shorten): in the second order.
    bool brief = false;
    uint32_t cseq = 0;
    int status_code = 0;
    int call_port = -1;
    int port = 0;
    uint32_t length = 0; // of the text
    uint32_t block = 0; // bytes of the allocation
    field call_id, from_tag, cseq_method, top_via, interface, address;

    unsigned char const* bytes() const { return reinterpret_cast<unsigned char const*>(this + 1); }
    bool equals(field const& f, str const& value) const { return value.compare_sensitiv(bytes() + f.at, int(f.length)); }
    // Copies, for a repetition and the pages, never for matching.
    str copy(field const& f) const { return str(bytes() + f.at, int(f.length)); }
    str text() const { return str(bytes(), int(length)); }
    ip_port destination() const { return ip_port(copy(address), port); }
};

class answer_table {
public:
    answer_table() = default;
    answer_table(answer_table const&) = delete;
    answer_table& operator=(answer_table const&) = delete;
    ~answer_table() { clear(); }

    struct keys {
        str call_id, from_tag, cseq_method, top_via;
        unsigned int cseq = 0;
        int status_code = 0;
        int call_port = -1;
    };
    // Keeps text, sent by interface to destination, until due.
    void add(keys const& k, str const& text, str const& interface, ip_port const& destination, rtimestamp const& due);
    // The answers of the Call-ID, one after the other: first(), then
    // next(answer) until null.
    stored_answer* first(str const& call_id) const;
    stored_answer* next(stored_answer const* a, str const& call_id) const;
    void erase(stored_answer* a);
    // Makes the answer due at `due` when that is sooner. Such answers keep
    // an expiry order of their own, which a new one joins at its end (their
    // lives are alike): no walk through the answers kept for the full time.
    void shorten(stored_answer* a, rtimestamp const& due);
    // A shortened answer asked for again: due at `due` from now on, later
    // or not (the device is still repeating its request).
    void prolong(stored_answer* a, rtimestamp const& due);
    // Drops up to limit answers due at now; how many it dropped.
    int expire(rtimestamp const& now, int limit);
    bool empty() const { return count == 0; }
    rtimestamp const& first_due() const;
    int size() const { return count; }
    long long bytes() const { return block_bytes; }
    void clear();

private:
    static uint32_t hash_of(str const& call_id);
    stored_answer*& bucket(uint32_t hash) const { return buckets[hash & (buckets.size() - 1)]; }
    void grow();
    void unlink(stored_answer* a);

    mutable std::vector<stored_answer*> buckets;
    // Expiry orders: [0] the answers kept their full time, [1] the shortened.
    struct expiry_order {
        stored_answer* oldest = nullptr;
        stored_answer* newest = nullptr;
    };
    expiry_order orders[2];
    // The order whose oldest is due first; null when both are empty.
    expiry_order const* due_first() const;
    void place(stored_answer* a);
    int count = 0;
    long long block_bytes = 0;
    // The most held since memory was last given back.
    int peak = 0;
};
