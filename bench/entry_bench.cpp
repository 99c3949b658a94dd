// Reading search entries the way a bulk search client does: every
// attribute name by the cursor, and the values of each right after it. The
// cost per attribute must not grow with the number of attributes in the
// entry; the "FromStart" variant forgets the recorded walk before every
// lookup, so the values are searched for from the start of the list, to
// show what that costs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap-int.h"

namespace {

LDAP *handle()
{
    static LDAP *ld = [] {
        setenv("LDAPNOINIT", "1", 1);
        LDAP *h = nullptr;
        return ldap_create(&h) == 0 ? h : nullptr;
    }();
    return ld;
}

// A search entry of attrs attributes with two values each, as the result
// reader files it: the element holds the message contents, after the id.
LDAPMessage *make_entry(int attrs)
{
    BerElement *out = der_alloc();
    ber_printf(out, "it{s{", 7, 0x64U, "uid=someone,ou=People,dc=example,dc=com");
    for (int a = 0; a < attrs; ++a) {
        const std::string type = "attribute" + std::to_string(a);
        const std::string v1 = "first value of " + type, v2 = "second value of " + type;
        ber_printf(out, "{s[oo]}", type.c_str(), v1.data(), static_cast<ber_len_t>(v1.size()),
                   v2.data(), static_cast<ber_len_t>(v2.size()));
    }
    ber_printf(out, "}}");
    berval *bv = nullptr;
    ber_flatten(out, &bv);
    ber_free(out, 1);
    BerElement *ber = ber_init(bv);
    ber_bvfree(bv);
    ber_int_t id;
    ber_get_int(ber, &id);
    auto *lm = static_cast<LDAPMessage *>(ber_memcalloc(1, sizeof(LDAPMessage)));
    lm->lm_msgtype = 0x64;
    lm->lm_ber = ber;
    return lm;
}

void free_entry(LDAPMessage *lm)
{
    ber_free(lm->lm_ber, 1);
    ber_memfree(lm);
}

template <bool kFromStart>
void WalkEntry(benchmark::State &state)
{
    LDAP *ld = handle();
    const int attrs = static_cast<int>(state.range(0));
    LDAPMessage *e = make_entry(attrs);
    long values = 0;
    for (auto _ : state) {
        BerElement *cursor = nullptr;
        for (char *a = ldap_first_attribute(ld, e, &cursor); a != nullptr;
             a = ldap_next_attribute(ld, e, cursor)) {
            if (kFromStart) ld->ld_walk = ldap_int_attr_walk{};
            berval **v = ldap_get_values_len(ld, e, a);
            values += ldap_count_values_len(v);
            ldap_value_free_len(v);
            ldap_memfree(a);
        }
        ber_free(cursor, 0);
    }
    if (values != 2L * attrs * static_cast<long>(state.iterations()))
        state.SkipWithError("the entry did not read back");
    state.SetItemsProcessed(state.iterations() * attrs);
    free_entry(e);
}
BENCHMARK_TEMPLATE(WalkEntry, false)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK_TEMPLATE(WalkEntry, true)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
