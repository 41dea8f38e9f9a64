#include "sipserver/stored_answers.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

namespace {

// Below this many answers held at the peak, giving memory back is not worth
// the walk over the heap.
constexpr int trim_floor = 4096;

} // namespace

uint32_t answer_table::hash_of(str const& call_id)
{
    uint32_t h = 2166136261u;
    unsigned char const* p = call_id.buffer();
    for (int i = 0; i < call_id.length(); i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

void answer_table::grow()
{
    std::vector<stored_answer*> larger(buckets.empty() ? 1024 : buckets.size() * 2, nullptr);
    for (stored_answer* head : buckets) {
        while (head) {
            stored_answer* const a = head;
            head = a->chain;
            stored_answer*& b = larger[a->hash & (larger.size() - 1)];
            a->chain = b;
            b = a;
        }
    }
    buckets.swap(larger);
}

void answer_table::add(
    keys const& k, str const& text, str const& interface, ip_port const& destination, rtimestamp const& due)
{
    // The keys are places in the text where it holds them (it should); what
    // it does not hold follows the text.
    str const* const values[] = {&k.call_id, &k.from_tag, &k.cseq_method, &k.top_via, &interface, &destination.adr};
    constexpr int n = 6;
    int places[n];
    size_t size = sizeof(stored_answer) + size_t(text.length());
    for (int i = 0; i < n; i++) {
        places[i] = values[i]->empty() || i >= 4 ? -1 : text.find(*values[i]);
        if (places[i] < 0)
            size += size_t(values[i]->length());
    }
    void* const block = std::malloc(size);
    if (!block)
        throw std::bad_alloc();
    auto* a = new (block) stored_answer;
    auto* bytes = reinterpret_cast<unsigned char*>(a + 1);
    if (text.length() > 0)
        memcpy(bytes, text.buffer(), size_t(text.length()));
    uint32_t end = uint32_t(text.length());
    stored_answer::field* const fields[n] = {
        &a->call_id, &a->from_tag, &a->cseq_method, &a->top_via, &a->interface, &a->address};
    for (int i = 0; i < n; i++) {
        fields[i]->length = uint32_t(values[i]->length());
        if (places[i] >= 0) {
            fields[i]->at = uint32_t(places[i]);
            continue;
        }
        if (values[i]->length() > 0)
            memcpy(bytes + end, values[i]->buffer(), size_t(values[i]->length()));
        fields[i]->at = end;
        end += uint32_t(values[i]->length());
    }
    a->length = uint32_t(text.length());
    a->block = uint32_t(size);
    a->cseq = k.cseq;
    a->status_code = k.status_code;
    a->call_port = k.call_port;
    a->port = destination.port;
    a->due = due;
    a->hash = hash_of(k.call_id);
    if (size_t(count) >= buckets.size())
        grow();
    stored_answer*& b = bucket(a->hash);
    a->chain = b;
    b = a;
    place(a);
    count++;
    block_bytes += (long long)size;
    if (count > peak)
        peak = count;
}

void answer_table::place(stored_answer* a)
{
    expiry_order& o = orders[a->brief ? 1 : 0];
    // Nearly always the latest due: the walk from the newest end is short.
    stored_answer* after = o.newest;
    while (after && a->due < after->due)
        after = after->older;
    a->older = after;
    a->newer = after ? after->newer : o.oldest;
    (after ? after->newer : o.oldest) = a;
    (a->newer ? a->newer->older : o.newest) = a;
}

void answer_table::shorten(stored_answer* a, rtimestamp const& due)
{
    if (!(due < a->due))
        return;
    expiry_order& o = orders[a->brief ? 1 : 0];
    (a->older ? a->older->newer : o.oldest) = a->newer;
    (a->newer ? a->newer->older : o.newest) = a->older;
    a->due = due;
    a->brief = true;
    place(a);
}

void answer_table::prolong(stored_answer* a, rtimestamp const& due)
{
    if (!a->brief)
        return;
    expiry_order& o = orders[1];
    (a->older ? a->older->newer : o.oldest) = a->newer;
    (a->newer ? a->newer->older : o.newest) = a->older;
    a->due = due;
    place(a);
}

answer_table::expiry_order const* answer_table::due_first() const
{
    expiry_order const& full = orders[0];
    expiry_order const& brief = orders[1];
    if (!brief.oldest)
        return full.oldest ? &full : nullptr;
    if (!full.oldest)
        return &brief;
    return brief.oldest->due < full.oldest->due ? &brief : &full;
}

rtimestamp const& answer_table::first_due() const { return due_first()->oldest->due; }

stored_answer* answer_table::first(str const& call_id) const
{
    if (buckets.empty())
        return nullptr;
    uint32_t const h = hash_of(call_id);
    for (stored_answer* a = bucket(h); a; a = a->chain)
        if (a->hash == h && a->equals(a->call_id, call_id))
            return a;
    return nullptr;
}

stored_answer* answer_table::next(stored_answer const* after, str const& call_id) const
{
    for (stored_answer* a = after->chain; a; a = a->chain)
        if (a->hash == after->hash && a->equals(a->call_id, call_id))
            return a;
    return nullptr;
}

void answer_table::unlink(stored_answer* a)
{
    stored_answer** p = &bucket(a->hash);
    while (*p != a)
        p = &(*p)->chain;
    *p = a->chain;
    expiry_order& o = orders[a->brief ? 1 : 0];
    (a->older ? a->older->newer : o.oldest) = a->newer;
    (a->newer ? a->newer->older : o.newest) = a->older;
    count--;
    block_bytes -= a->block;
    a->~stored_answer();
    std::free(a);
}

void answer_table::erase(stored_answer* a) { unlink(a); }

int answer_table::expire(rtimestamp const& now, int limit)
{
    int dropped = 0;
    for (expiry_order const* o = due_first(); o && dropped < limit && !(now < o->oldest->due); o = due_first()) {
        unlink(o->oldest);
        dropped++;
    }
    // Once a burst has gone by, its blocks go back to the system; the heap
    // keeps only what the answers still held need.
    if (peak >= trim_floor && count <= peak / 2) {
        malloc_trim(0);
        peak = count;
    }
    return dropped;
}

void answer_table::clear()
{
    for (expiry_order const* o = due_first(); o; o = due_first())
        unlink(o->oldest);
    peak = 0;
}
