// Encoding and decoding costs of the codec on LDAP-shaped messages, and how
// they scale with the number of values (they must grow linearly).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lber.h"

namespace {

// Writable arrays, because the attribute list passed to ber_printf is an array of char *, to which
// a string literal does not convert.
char kBase[] = "ou=People,dc=example,dc=com";
char kCn[] = "cn", kMail[] = "mail", kPhone[] = "telephoneNumber";

void EncodeSearchRequest(benchmark::State &state)
{
    char *attrs[] = {kCn, kMail, kPhone, nullptr};
    for (auto _ : state) {
        BerElement *ber = der_alloc();
        // Each t sets the tag of the element after it: 0x63 goes on the brace that opens the
        // operation, 0xa3 on the one around "sn" and "Jensen". The v takes the null-terminated
        // attrs.
        int rc = ber_printf(ber, "{it{seeiibt{ss}{v}}}", 1, 0x63U, kBase, 2, 0, 100, 30, 0,
                            0xa3U, "sn", "Jensen", attrs);
        benchmark::DoNotOptimize(rc);
        ber_free(ber, 1);
    }
}
BENCHMARK(EncodeSearchRequest);

// A SearchResultEntry with `attrs` attributes of `values` values each.
berval *make_entry(int attrs, int values)
{
    BerElement *ber = der_alloc();
    // Leaves three sequences open (message, operation, attribute list) for the loop to fill; the
    // "}}}" after it closes them, and ber_flatten needs them closed.
    ber_printf(ber, "{it{s{", 2, 0x64U, "uid=someone,ou=People,dc=example,dc=com");
    for (int a = 0; a < attrs; ++a) {
        std::string type = "attribute" + std::to_string(a);
        ber_printf(ber, "{s[", type.c_str());
        for (int v = 0; v < values; ++v) {
            std::string value = "value number " + std::to_string(v) + " of " + type;
            // The length travels through varargs, so it has to be passed as exactly ber_len_t.
            ber_printf(ber, "o", value.data(), static_cast<ber_len_t>(value.size()));
        }
        ber_printf(ber, "]}");
    }
    ber_printf(ber, "}}}");
    berval *bv = nullptr;
    // bv gets its own copy of the bytes, so the element can go; the caller releases bv with
    // ber_bvfree.
    ber_flatten(ber, &bv);
    ber_free(ber, 1);
    return bv;
}

// Walks an entry the way the entry readers do: DN, then per attribute its
// type and its values as an array.
size_t decode_entry(berval *bv)
{
    BerElement *ber = ber_init(bv);
    ber_int_t id;
    ber_tag_t op;
    char *dn = nullptr;
    size_t n = 0;
    // T consumes the operation's tag and length, so the DN inside it can be read next without
    // another brace.
    if (ber_scanf(ber, "{iTa", &id, &op, &dn) != BER_NOTAG) {
        ber_len_t len;
        char *last;
        // ber_first_element steps into the attribute list and sets last to its end, where
        // ber_next_element stops with BER_NOTAG.
        for (ber_tag_t t = ber_first_element(ber, &len, &last); t != BER_NOTAG;
             t = ber_next_element(ber, &len, last)) {
            char *type = nullptr;
            berval **vals = nullptr;
            if (ber_scanf(ber, "{a[V]}", &type, &vals) == BER_NOTAG) break;
            for (berval **v = vals; v != nullptr && *v != nullptr; ++v) ++n;
            ber_memfree(type);
            ber_bvecfree(vals);
        }
    }
    ber_memfree(dn);
    ber_free(ber, 1);
    return n;
}

// The benchmarks measure nothing if decoding fails half-way.
void check_decodes(benchmark::State &state, berval *bv, size_t values)
{
    // A decode that breaks off returns the count so far, so a short count reveals it: 10
    // attributes of 2 values must give 20.
    if (decode_entry(bv) != values) state.SkipWithError("entry did not decode");
}

void DecodeEntryTenAttributes(benchmark::State &state)
{
    berval *bv = make_entry(10, 2);
    check_decodes(state, bv, 20);
    for (auto _ : state) benchmark::DoNotOptimize(decode_entry(bv));
    ber_bvfree(bv);
}
BENCHMARK(DecodeEntryTenAttributes);

void DecodeValues(benchmark::State &state)
{
    berval *bv = make_entry(1, static_cast<int>(state.range(0)));
    check_decodes(state, bv, static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(decode_entry(bv));
    state.SetComplexityN(state.range(0));
    ber_bvfree(bv);
}
BENCHMARK(DecodeValues)->Arg(1000)->Arg(10000)->Complexity();

void EncodeValues(benchmark::State &state)
{
    const int values = static_cast<int>(state.range(0));
    std::vector<std::string> text;
    // Built before the timed loop, so that only the encoding is measured.
    for (int v = 0; v < values; ++v) text.push_back("value number " + std::to_string(v));
    for (auto _ : state) {
        // A fresh element per iteration makes the growth of its buffer part of the cost.
        BerElement *ber = der_alloc();
        ber_printf(ber, "{it{s{{s[", 2, 0x64U, "uid=x,dc=example,dc=com", "description");
        for (const auto &t : text)
            ber_printf(ber, "o", t.data(), static_cast<ber_len_t>(t.size()));
        ber_printf(ber, "]}}}}");
        ber_free(ber, 1);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(EncodeValues)->Arg(1000)->Arg(10000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
