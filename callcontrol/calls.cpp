#include "callcontrol/calls.h"

#include <cstring>

#include "accounts/domain.h"
#include "accounts/trunks.h"
#include "accounts/pending.h"
#include "callcontrol/pending.h"
#include "db/config.h"
#include "db/tables.h"
#include "foundation/timestamp.h"
#include "foundation/trace.h"
#include "foundation/utils.h"
#include "accounts/report_hooks.h"

str const c_call_id_trailer("@pbx");
str const c_timeout_charge("tocrg");
str const c_timeout_charge_end("tocrgend");
str const cmc_placeholder("%cmc%");
str const c_tape("tape");

namespace {
str const c_true("true");
str const c_false("false");
unsigned int seqnr = 1; // guarded by ctrl_run_mutex

// The kernel's bytes for Call-IDs, drawn a block at a time: one system call
// serves many legs instead of one each. Still the kernel's generator, and
// never handed out twice.
struct calls_random_pool {
    unsigned char bytes[512];
    int used = sizeof bytes;
};
thread_local calls_random_pool calls_id_pool;

unsigned char const* calls_random_bytes(int n)
{
    calls_random_pool& pool = calls_id_pool;
    int const size = int(sizeof pool.bytes);
    if (size - pool.used < n) {
        str const drawn = utils::generate_randbin(size);
        std::memcpy(pool.bytes, drawn.bytes(), size_t(size));
        pool.used = 0;
    }
    unsigned char const* p = pool.bytes + pool.used;
    pool.used += n;
    return p;
}
} // namespace

str cobj_decimal(int id) { return decimal(id); }

bool is_leg(int id) { return legs.has_row(id); }

bool is_cobj(int id) { return cobjs.has_row(id); }

int leg_create(bool inbound, str const& id, str const& cid, str const& from, str const& to, int cobj, bool secure)
{
    atimestamp const now = atimestamp::now();
    int const leg = legs.add_row(false);
    if (leg == 0)
        return 0;
    legs.set(leg, leg_call_id, id, false, false);
    legs.set(leg, leg_sip_id, cid, false, false);
    legs.set(leg, leg_reference, cobj_decimal(cobj), false, false);
    if (secure)
        legs.set(leg, leg_secure, c_true, false, false);
    legs.set(leg, leg_inbound, inbound ? c_true : c_false, false, false);
    legs.set(leg, leg_from, from, false, false);
    legs.set(leg, leg_to, to, false, false);
    legs.set(leg, leg_start, now.serialize(), false, false);
    report_max_calls(str(), now, cobjs.count(), legs.count());
    return leg;
}

int call_primary_side(int cobj) { return cobjs.get(cobj, cobj_primary_leg).value(); }

int call_other_side(int cobj, int leg)
{
    if (leg == 0)
        leg = call_primary_side(cobj);
    if (cobj == 0)
        return 0;
    // search_list gives ascending ids.
    for (int l : legs.search_list(leg_reference, cobj_decimal(cobj), 2147483647, 0, false))
        if (l != leg)
            return l;
    return 0;
}

void trunk_or_user(int& trunk, int& user, bool on_line)
{
    if (trunk == 0 || user == 0)
        return;
    // Associated addresses claim the calls of the trunk's own tenants only:
    // an address that also serves another domain's account leaves that
    // account its call. A call on a registering trunk's own line (its
    // registration's flow, or the line value its provider echoes) is the
    // provider's delivery of the line, whatever its From says, and the
    // provider answers no challenge for any tenant's extension. The
    // registrar's address alone proves no line: phones may share it.
    bool const addresses = !trunks.get(trunk, trunks_associated_addresses).empty();
    if (on_line || (addresses && trunk_serves_domain(trunk, get_domain(user))))
        user = 0;
    else
        trunk = 0;
}

bool dialog_established(str const& state) { return state == c_connected || state == c_holding || state == c_onhold; }

void set_leg_state(int leg, str const& state)
{
    if (!legs.has_row(leg))
        return;
    str const old = legs.get(leg, leg_state);
    if (old == state || old == c_terminated)
        return;
    legs.set(leg, leg_state, state, false, false);
    notify_leg_state(leg);
}

void notify_leg_state(int leg)
{
    if (call_list_changed)
        call_list_changed();
    int const account = legs.get(leg, leg_extension).value();
    if (account != 0) {
        notify_dialog(account, 0);
        notify_csta_application(leg, legs.get(leg, leg_from), str(), str("normal"));
        if (int const domain = get_domain(account); state_change_watched(account, domain)) {
            int const cobj = legs.get(leg, leg_reference).value();
            str const data = build_call_data(account, cobj, leg, legs.get(leg, leg_inbound) == c_true);
            post_state_change(account, domain, data, str("calls"));
        }
    }
    str const tapi = legs.get(leg, leg_tapi);
    if (!tapi.empty())
        tapi_state_changed(leg, tapi);
    int const line = colines.search(coline_leg, cobj_decimal(leg));
    if (line != 0) {
        int const alias_owner = users.search(users_type_name, c_colines, users_type_index, cobj_decimal(line));
        if (alias_owner != 0)
            notify_dialog(alias_owner, 0);
    }
}

void set_cobj_state(int cobj, str const& state)
{
    if (!cobjs.has_row(cobj))
        return;
    if (cobjs.get(cobj, cobj_state) != state) {
        cobjs.set(cobj, cobj_state, state, false, false);
        notify_call_object_state(cobj);
    }
    if (cobjs.get(cobj, cobj_segment_start).empty())
        cobjs.set(cobj, cobj_segment_start, atimestamp::now().serialize(), false, false);
}

void notify_call_object_state(int cobj)
{
    log_msg(log_group::app, 8, str::sprintf("Call state for call object %d: %s", cobj, cobjs.get(cobj, cobj_state)));
    int const iu = cobjs.get(cobj, cobj_ivr_user).value();
    if (iu != 0)
        notify_dialog(iu, 0);
}

str call_lang(int cobj)
{
    if (cobj != 0) {
        str const own = cobjs.get(cobj, cobj_lang);
        if (!own.empty())
            return own;
        str const domain = domains.get(cobjs.get(cobj, cobj_domain).value(), domains_lang_audio);
        if (!domain.empty())
            return domain;
    }
    str const setting = ctrl_read_registry(ctrl_settings::language_audio);
    return setting.empty() ? str("en") : setting;
}

str get_ringback_file(int account)
{
    str const own = users.get(account, users_ringback_file);
    if (!own.empty() && str::file_exists(own))
        return own;
    str const domain = domains.get(get_domain(account), domains_ringback_file);
    if (!domain.empty() && str::file_exists(domain))
        return domain;
    return c_file_ringback;
}

str get_new_call_id()
{
    // The kernel's generator: a Call-ID is half of what names a dialog for
    // Replaces and REFER, so it must not be guessable from earlier ones.
    unsigned char const* p = calls_random_bytes(8);
    char digits[8];
    for (int i = 0; i < 7; i++)
        digits[i] = utils::hex_char(p[i]);
    digits[7] = utils::hex_char(unsigned(p[7] + seqnr));
    seqnr++;
    str id(digits, 8);
    id += c_call_id_trailer;
    return id;
}
